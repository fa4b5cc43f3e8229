#include "dir_to_zip/dir_to_zip.hpp"

#include "local_response/local_response.hpp"

Response dir_to_zip(std::string)
{
    return not_found();
}
