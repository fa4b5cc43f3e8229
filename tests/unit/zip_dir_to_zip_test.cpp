#include "descriptors_taken.hpp"
#include "dir_to_zip/dir_to_zip.hpp"
#include "reader_inspector/reader_inspector.hpp"
#include "scratch_dir.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// co_spawn passes a null pointer when the coroutine returned normally. Otherwise the exception is
// thrown on from here and comes out of run_for() into the test.
void rethrow(std::exception_ptr e)
{
    if (e)
        std::rethrow_exception(e);
}

// One context for every test: a thread of the blocking pool may still be returning from
// posting the task's last completion when run() has already come back, so the context must
// outlive that moment.
net::io_context& context()
{
    static net::io_context ioc;
    // Once a context has run out of work it stays stopped, and a later run_for() would return at
    // once without running anything.
    ioc.restart();
    return ioc;
}

struct Pulled {
    std::string bytes;
    std::vector<std::size_t> chunks;
    bool is_ended = false;
    // How the body failed instead of ending, if it did.
    boost::system::error_code failure;
};

using BodyChunks = ReaderInspector<PipeReader>;

// Pulls the body as the connection does, at most `limit` chunks.
Pulled pull(Response& res, std::size_t limit = SIZE_MAX)
{
    Pulled out;
    auto stream = std::make_unique<BodyChunks>(std::move(std::get<PipeReader>(res.body)));
    net::io_context& ioc = context();
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            while (out.chunks.size() < limit) {
                auto chunk = co_await stream->next_chunk();
                if (!chunk) {
                    out.failure = chunk.error();
                    co_return;
                }
                if (chunk->size() == 0) {
                    out.is_ended = true;
                    co_return;
                }
                out.bytes.append(static_cast<const char*>(chunk->data()), chunk->size());
                out.chunks.push_back(chunk->size());
            }
        },
        rethrow);
    ioc.run_for(std::chrono::seconds(30));
    return out;
}

// The answer to a download of `dir`, once its root has been looked at on the ZIP pool.
Response zip_of(const std::string& dir, MakeRoom make_room = nullptr)
{
    std::optional<Response> res;
    net::io_context& ioc = context();
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> { res = co_await dir_to_zip(dir, make_room, std::nullopt); },
        rethrow);
    // The download's task keeps the context busy until its body is read: run only to the answer.
    while (!res && ioc.run_one_for(std::chrono::seconds(30)) != 0) {
    }
    EXPECT_TRUE(res);
    return res ? std::move(*res) : Response{};
}

// What the room made for a download gives back: the descriptors a test took, if any.
DescriptorsTaken* TAKEN = nullptr;

net::awaitable<std::size_t> give_back_taken(std::size_t)
{
    co_return TAKEN ? TAKEN->give_back() : 0;
}

net::awaitable<std::size_t> make_no_room(std::size_t)
{
    co_return 0;
}

// Sets the zone to UTC so that the default mtime of file(), 1710510359, reads as 13:45:59, the
// time inside ONE_FILE_ARCHIVE. TZ belongs to the whole process, so it is put back after each
// test.
class ZipDownload : public ScratchDirTest {
protected:
    void SetUp() override
    {
        ScratchDirTest::SetUp();
        // The value is copied because setenv() below may overwrite what getenv() points to. With
        // TZ unset, saved_tz_ stays empty and TearDown() removes the variable again.
        if (const char* tz = std::getenv("TZ"))
            saved_tz_ = tz;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
    }
    void TearDown() override
    {
        ScratchDirTest::TearDown();
        if (saved_tz_)
            ::setenv("TZ", saved_tz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    void file(const std::string& rel, const std::string& data, std::time_t mtime = 1710510359)
    {
        fs::create_directories((root_ / rel).parent_path());
        // The temporary stream closes at the end of this statement. The time must be set after
        // that, since a later write would change it again.
        std::ofstream(root_ / rel, std::ios::binary) << data;
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
    }

    std::optional<std::string> saved_tz_;
};

// The 127-byte archive of one file a.txt holding "abc", dated 15 March 2024 13:45:59.
const std::string ONE_FILE_ARCHIVE(
    "PK\x03\x04\x0A\x00\x08\x08\x00\x00\xBD\x6D\x6F\x58\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x05\x00\x00\x00"
    "a.txt"
    "abc"
    "PK\x07\x08\xC2\x41\x24\x35\x03\x00\x00\x00\x03\x00\x00\x00"
    "PK\x01\x02\x1E\x03\x0A\x00\x08\x08\x00\x00\xBD\x6D\x6F\x58\xC2\x41\x24\x35\x03\x00\x00\x00"
    "\x03\x00\x00\x00\x05\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xA4\x81\x00\x00\x00\x00"
    "a.txt"
    "PK\x05\x06\x00\x00\x00\x00\x01\x00\x01\x00\x33\x00\x00\x00\x36\x00\x00\x00\x00\x00",
    127);

// An end record alone, 22 bytes: the signature and 18 zero bytes for the counts, size, offset and
// comment length.
const std::string EMPTY_ARCHIVE("PK\x05\x06" + std::string(18, '\0'));

} // namespace

TEST(ZipDownloadName, FromThePath)
{
    // The case with control bytes is 10 bytes long: a 01 b CR LF c 7F d 00 e. It needs the
    // explicit length because of the NUL, and its literal is split because a "b" right after \x01
    // would be read as another hex digit.
    const std::pair<std::string, std::string> cases[] = {
        {".", "result"},
        {"docs", "docs"},
        {"docs/", "docs_"},
        {"docs/sub", "docs_sub"},
        {"./docs", "._docs"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        // Characters a header value cannot carry; a tab can stay.
        {std::string("a\x01"
                     "b\r\nc\x7F"
                     "d\0e",
                     10),
         "a_b__c_d_e"},
        {"tab\there", "tab\there"},
    };
    for (const auto& [dir, name] : cases) {
        SCOPED_TRACE(dir);
        EXPECT_EQ(download_name(dir), name);
    }
}

TEST(AttachmentDisposition, TokensStayBareOthersAreQuotedAndNonAsciiGetsTheUtf8Form)
{
    const std::pair<std::string, std::string> cases[] = {
        {"docs.zip", "attachment; filename=docs.zip"},
        {"result.zip", "attachment; filename=result.zip"},
        {"a!#$%&'*+-.^_`|~9.zip", "attachment; filename=a!#$%&'*+-.^_`|~9.zip"},
        {"X; 2024.zip", "attachment; filename=\"X; 2024.zip\""},
        {"say \"hi\" \\o.zip", "attachment; filename=\"say \\\"hi\\\" \\\\o.zip\""},
        {"a=b,c.zip", "attachment; filename=\"a=b,c.zip\""},
        {"tab\there.zip", "attachment; filename=\"tab\there.zip\""},
        {"na\xC3\xAFve \xE2\x82\xAC.zip",
         "attachment; filename=\"na_ve _.zip\"; filename*=UTF-8''na%C3%AFve%20%E2%82%AC.zip"},
        {"\xC3\xA9!#$&+-.^_`|~%'*(),;=/\"\\ \t.zip",
         "attachment; filename=\"_!#$&+-.^_`|~%'*(),;=/\\\"\\\\ \t.zip\"; "
         "filename*=UTF-8''%C3%A9!#$&+-.^_`|~%25%27%2A%28%29%2C%3B%3D%2F%22%5C%20%09.zip"},
        // Bytes that are not UTF-8 are offered as U+FFFD, never as a false UTF-8 claim.
        {"bad\xFF.zip", "attachment; filename=\"bad_.zip\"; filename*=UTF-8''bad%EF%BF%BD.zip"},
    };
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(attachment_disposition(name), value);
    }
}

TEST_F(ZipDownload, HeadersComeAtOnceWithoutLength)
{
    Response res = zip_of("docs/");
    EXPECT_EQ(res.head.result(), http::status::ok);
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& field : res.head)
        headers.emplace_back(field.name_string(), field.value());
    EXPECT_EQ(headers, (std::vector<std::pair<std::string, std::string>>{
                           {"content-type", "application/zip"},
                           {"content-disposition", "attachment; filename=docs_.zip"},
                           {"server", "Tandrel"}}));
}

TEST_F(ZipDownload, BodyIsTheArchiveInChunksOfAtMost4KiB)
{
    file("a.txt", "abc");
    Response res = zip_of(root_.string());
    Pulled got = pull(res);
    EXPECT_TRUE(got.is_ended);
    EXPECT_EQ(got.bytes, ONE_FILE_ARCHIVE);

    // A tree of 100 KB goes out in pieces no larger than 4096 bytes.
    file("big/data", std::string(100000, 'z'));
    Response big = zip_of(root_.string() + "/big");
    got = pull(big);
    EXPECT_TRUE(got.is_ended);
    EXPECT_EQ(got.bytes.size(), 34u + 100000u + 16u + 50u + 22u);
    EXPECT_LE(*std::max_element(got.chunks.begin(), got.chunks.end()), 4096u);
}

TEST_F(ZipDownload, NothingToArchiveIsTheEmptyArchive)
{
    fs::create_directories(root_ / "empty/only/dirs");
    for (const std::string& dir : {root_.string() + "/missing", root_.string() + "/empty"}) {
        SCOPED_TRACE(dir);
        Response res = zip_of(dir);
        EXPECT_EQ(pull(res).bytes, EMPTY_ARCHIVE);
    }
}

TEST_F(ZipDownload, SpecialFilesLeaveNoTrace)
{
    file("a.txt", "abc");
    ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0644), 0);
    fs::create_symlink("fifo", root_ / "fifo-link");
    fs::create_directories(root_ / "dir");
    fs::create_symlink("dir", root_ / "dir-link");
    fs::create_symlink("/dev/zero", root_ / "zero-link");
    Response res = zip_of(root_.string());
    Pulled got = pull(res);
    EXPECT_TRUE(got.is_ended);
    EXPECT_EQ(got.bytes, ONE_FILE_ARCHIVE);
}

TEST_F(ZipDownload, ARootFileIsOneEntryUnderItsOwnName)
{
    file("docs/a.txt", "abc");
    Response res = zip_of(root_.string() + "/docs/a.txt");
    EXPECT_EQ(pull(res).bytes, ONE_FILE_ARCHIVE);
}

TEST_F(ZipDownload, DroppingTheBodyEndsTheTask)
{
    for (int i = 0; i < 20; ++i)
        file("f" + std::to_string(i), std::string(200000, 'q'));
    Response res = zip_of(root_.string());
    auto stream = std::make_unique<BodyChunks>(std::move(std::get<PipeReader>(res.body)));
    net::io_context& ioc = context();
    std::size_t first = 0;
    net::co_spawn(
        ioc,
        [&]() -> net::awaitable<void> {
            auto chunk = co_await stream->next_chunk();
            first = chunk ? chunk->size() : 0;
            stream.reset(); // the client is gone
        },
        rethrow);
    // The task holds work on the context until it ends; with the reader gone it must end
    // rather than wait on a full pipe.
    ioc.run_for(std::chrono::seconds(30));
    EXPECT_GT(first, 0u);
    EXPECT_TRUE(ioc.stopped());
}

// A walk that finds no descriptor for what is below its root has room made and goes on; when none
// can be made, the body ends with the error short of the archive's end, so that the client sees
// a failed download, never a whole archive without those files.
TEST_F(ZipDownload, AWalkOutOfDescriptorsHasRoomMadeOrEndsShort)
{
    file("a.txt", "abc");
    file("sub/b.txt", "def");
    const std::string END_SIGNATURE = "PK\x05\x06";
    for (bool is_room_made : {true, false}) {
        SCOPED_TRACE(is_room_made);
        // The root is opened while descriptors are free; the walk goes on without any.
        Response res = zip_of(root_.string(), is_room_made ? give_back_taken : make_no_room);
        DescriptorsTaken taken;
        TAKEN = &taken;
        Pulled got = pull(res);
        TAKEN = nullptr;
        if (is_room_made) {
            EXPECT_TRUE(got.is_ended);
            EXPECT_NE(got.bytes.find("sub/b.txt"), std::string::npos);
            EXPECT_NE(got.bytes.find(END_SIGNATURE), std::string::npos);
        } else {
            EXPECT_FALSE(got.is_ended);
            EXPECT_EQ(got.failure, boost::system::errc::too_many_files_open);
            EXPECT_EQ(got.bytes.find(END_SIGNATURE), std::string::npos);
        }
    }
}
