#include "base/gzip.hpp"

#include <memory>
#include <new>

#include <libdeflate.h>

namespace {

// A listing page of 1,000 files (39 KB) takes 0.1 ms at level 6 and comes to 4.5 KB; level 1 is
// three times faster for 3% more bytes, level 9 seven times slower for 0.4% fewer. A remembered
// listing is compressed once per change, so the bytes sent to every client weigh more.
constexpr int GZIP_LEVEL = 6;

struct CompressorFree {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// A compressor at level 6 holds 656 KiB of match-finder tables, allocated in about 10 us: each
// thread that has compressed a page keeps its own, so that a listing read each time (one that no
// watch vouches for) does not pay that again per request.
libdeflate_compressor* thread_compressor()
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(GZIP_LEVEL));
    return compressor.get();
}

} // namespace

std::string gzip_compress(std::string_view text)
{
    libdeflate_compressor* compressor = thread_compressor();
    if (!compressor)
        throw std::bad_alloc();
    std::string out(libdeflate_gzip_compress_bound(compressor, text.size()), '\0');
    out.resize(
        libdeflate_gzip_compress(compressor, text.data(), text.size(), out.data(), out.size()));
    out.shrink_to_fit();
    return out;
}
