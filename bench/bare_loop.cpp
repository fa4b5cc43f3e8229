// The floor a server's cost is measured against: an HTTP/1.1 loop that answers every request
// head with one fixed 1 KiB answer from memory, making nothing but recv and send per answer.
// bench/run.sh runs it as the peer "bare" on the 1 KiB file's measures.
//
//   bare_loop PORT [THREADS]
//
// Listens on 127.0.0.1:PORT with a thread per CPU the process may run on (or THREADS), each with
// a listening socket of its own (SO_REUSEPORT, so the kernel spreads the connections) and an
// epoll loop that nothing else touches. It reads no request line, no field and no body: the
// loads it serves send GETs only, and whatever the path, the answer is the same.
#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <string_view>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::string_view HEAD = "HTTP/1.1 200 OK\r\n"
                                  "content-length: 1024\r\n"
                                  "content-type: application/octet-stream\r\n"
                                  "\r\n";
constexpr std::size_t BODY_SIZE = 1024;
constexpr std::size_t ANSWER_SIZE = HEAD.size() + BODY_SIZE;
// The answers to the heads of one read go out in one send when there are at most this many: the
// pipelined load sends 16 at a time.
constexpr std::size_t BLOCK_ANSWERS = 64;
// A head that does not fit is refused by closing; GETs from wrk and curl take some 100 bytes.
constexpr std::size_t READ_BUFFER_SIZE = 16 * 1024;
constexpr int LISTEN_BACKLOG = 1024;
constexpr int EVENTS_PER_WAIT = 256;
constexpr std::string_view HEAD_END = "\r\n\r\n";

// BLOCK_ANSWERS answers back to back. What a connection owes is a count of bytes of the endless
// repetition of the answer, so any stretch of it is in here from the offset it has reached in its
// current answer: nothing is copied or formatted per request.
struct AnswerBlock {
    char bytes[BLOCK_ANSWERS * ANSWER_SIZE];

    AnswerBlock()
    {
        for (std::size_t i = 0; i < BLOCK_ANSWERS; ++i) {
            char* answer = bytes + i * ANSWER_SIZE;
            std::memcpy(answer, HEAD.data(), HEAD.size());
            std::memset(answer + HEAD.size(), 'x', BODY_SIZE);
        }
    }
};
const AnswerBlock ANSWERS;

struct Connection {
    char in[READ_BUFFER_SIZE];
    std::size_t in_size = 0;
    // Bytes of answers still to send, and how far into its answer the first of them is. While
    // any are owed the connection is not read, so what it owes never outgrows the answers to one
    // read buffer of heads.
    std::size_t owed = 0;
    std::size_t answer_offset = 0;
};

void fail(const char* what)
{
    std::fprintf(stderr, "bare_loop: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

int open_listener(std::uint16_t port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    int on = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        fail("setsockopt");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        fail("bind");
    if (::listen(fd, LISTEN_BACKLOG) != 0)
        fail("listen");
    return fd;
}

// Sets up a new connection as tandrel sets up its own, so that the two differ only in what they
// do per answer: without Nagle's algorithm (an answer behind a partly sent one would wait for
// the client's delayed acknowledgement), and with Reno, which is never paced, as every client
// comes over the loopback device. A kernel that refuses Reno leaves the system's choice.
void set_up_connection(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    constexpr std::string_view reno = "reno";
    ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, reno.data(), reno.size());
}

// One thread's loop, level-triggered: a connection waits for input, or, while it owes answers
// the socket would not take, for room to send them.
class Loop {
public:
    explicit Loop(int listener) : listener_(listener), epoll_(::epoll_create1(EPOLL_CLOEXEC))
    {
        if (epoll_ < 0)
            fail("epoll_create1");
        watch(EPOLL_CTL_ADD, listener_, EPOLLIN);
    }

    [[noreturn]] void run()
    {
        epoll_event events[EVENTS_PER_WAIT];
        for (;;) {
            int n = ::epoll_wait(epoll_, events, EVENTS_PER_WAIT, -1);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == listener_)
                    accept_all();
                else if (events[i].events & (EPOLLERR | EPOLLHUP))
                    ::close(fd);
                else if (events[i].events & EPOLLOUT)
                    on_writable(fd);
                else
                    on_readable(fd);
            }
        }
    }

private:
    void watch(int op, int fd, std::uint32_t events)
    {
        epoll_event ev{};
        ev.events = events;
        ev.data.fd = fd;
        if (::epoll_ctl(epoll_, op, fd, &ev) != 0 && op == EPOLL_CTL_ADD)
            fail("epoll_ctl");
    }

    void accept_all()
    {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0)
                return; // none left (run.sh raises the descriptor limit above its loads)
            set_up_connection(fd);
            // A descriptor's number is taken again once closed: its state is kept for the next
            // connection to get it.
            if (static_cast<std::size_t>(fd) >= connections_.size())
                connections_.resize(fd + 1);
            auto& c = connections_[fd];
            if (!c)
                c = std::make_unique<Connection>();
            c->in_size = c->owed = c->answer_offset = 0;
            watch(EPOLL_CTL_ADD, fd, EPOLLIN);
        }
    }

    // One recv, then an answer for every complete head in the buffer, in order, in one send
    // where the socket takes it; an unfinished head moves to the front for the next read.
    void on_readable(int fd)
    {
        Connection& c = *connections_[fd];
        ssize_t got = ::recv(fd, c.in + c.in_size, READ_BUFFER_SIZE - c.in_size, 0);
        if (got <= 0) {
            if (got < 0 && (errno == EAGAIN || errno == EINTR))
                return;
            ::close(fd); // end of stream or a broken connection
            return;
        }
        // A head's end may straddle two reads: look again from three bytes before the new ones.
        std::size_t from = c.in_size > 3 ? c.in_size - 3 : 0;
        c.in_size += static_cast<std::size_t>(got);
        std::string_view in(c.in, c.in_size);
        std::size_t heads = 0, rest = 0;
        for (auto end = in.find(HEAD_END, from); end != in.npos; end = in.find(HEAD_END, rest)) {
            ++heads;
            rest = end + HEAD_END.size();
        }
        if (rest > 0) {
            std::memmove(c.in, c.in + rest, c.in_size - rest);
            c.in_size -= rest;
        } else if (c.in_size == READ_BUFFER_SIZE) {
            ::close(fd); // a head longer than the buffer
            return;
        }
        if (heads == 0)
            return;
        c.owed = heads * ANSWER_SIZE;
        if (send_owed(fd, c))
            watch(EPOLL_CTL_MOD, fd, EPOLLOUT);
    }

    void on_writable(int fd)
    {
        Connection& c = *connections_[fd];
        if (!send_owed(fd, c))
            watch(EPOLL_CTL_MOD, fd, EPOLLIN);
    }

    // Sends what the connection owes until it is all sent or the socket is full; returns whether
    // some is still owed. A broken connection is closed and owes nothing.
    bool send_owed(int fd, Connection& c)
    {
        while (c.owed > 0) {
            std::size_t size = std::min(c.owed, sizeof ANSWERS.bytes - c.answer_offset);
            ssize_t sent = ::send(fd, ANSWERS.bytes + c.answer_offset, size, MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EAGAIN || errno == EINTR)
                    return true;
                ::close(fd);
                return false;
            }
            c.owed -= static_cast<std::size_t>(sent);
            c.answer_offset = (c.answer_offset + static_cast<std::size_t>(sent)) % ANSWER_SIZE;
        }
        return false;
    }

    int listener_;
    int epoll_;
    // By descriptor number: a connection is only ever on the thread that accepted it.
    std::vector<std::unique_ptr<Connection>> connections_;
};

unsigned usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<unsigned>(CPU_COUNT(&set));
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: bare_loop PORT [THREADS]\n");
        return 2;
    }
    long port = std::strtol(argv[1], nullptr, 10);
    long threads = argc > 2 ? std::strtol(argv[2], nullptr, 10) : usable_processors();
    if (port <= 0 || port > 65535 || threads <= 0 || threads > 1024) {
        std::fprintf(stderr, "bare_loop: bad port or thread count\n");
        return 2;
    }
    // Every socket is bound before any loop runs, so that a port in use fails the start at once.
    std::vector<int> listeners;
    for (long i = 0; i < threads; ++i)
        listeners.push_back(open_listener(static_cast<std::uint16_t>(port)));
    for (long i = 1; i < threads; ++i)
        std::thread([fd = listeners[i]] { Loop(fd).run(); }).detach();
    Loop(listeners[0]).run();
}
