/*
 * Sets one TCP socket's congestion control by name.
 */
#include "base/congestion_control.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string_view>
#include <sys/socket.h>

bool choose_unpaced_congestion_control(int fd)
{
    static constexpr std::string_view RENO = "reno";
    // The name is passed by length, without a terminating null.
    return ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, RENO.data(),
                        static_cast<socklen_t>(RENO.size())) == 0;
}
