#include "logger/log_file.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class RequestLogTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tandrel-log-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    fs::path dir_;
};

} // namespace

TEST_F(RequestLogTest, WithoutAPathNothingIsWritten)
{
    SetOnce<std::string> path;
    RequestLog log(path);
    EXPECT_EQ(log.log_request("line\n"), std::nullopt);
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(RequestLogTest, EmptiedAtFirstLineThenAppendedAndRecreatedWhenGone)
{
    auto file = dir_ / "requests.log";
    std::ofstream(file) << "last run\n";
    SetOnce<std::string> path;
    path.set(file.string());
    RequestLog log(path);

    EXPECT_EQ(log.log_request("first\n"), std::nullopt);
    EXPECT_EQ(read(file), "first\n");
    log.log_request("second\n");
    EXPECT_EQ(read(file), "first\nsecond\n");

    fs::remove(file);
    log.log_request("third\n");
    EXPECT_EQ(read(file), "third\n");

    // A file moved away keeps what it had; the path gets a fresh file.
    fs::rename(file, dir_ / "moved.log");
    log.log_request("fourth\n");
    EXPECT_EQ(read(dir_ / "moved.log"), "third\n");
    EXPECT_EQ(read(file), "fourth\n");
}

TEST_F(RequestLogTest, NewFileHonoursTheUmask)
{
    auto file = dir_ / "requests.log";
    SetOnce<std::string> path;
    path.set(file.string());
    RequestLog log(path);
    mode_t old_mask = ::umask(022);
    log.log_request("x\n");
    ::umask(old_mask);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(RequestLogTest, FailedOpenIsReportedOnceUntilAnOpenSucceeds)
{
    auto sub = dir_ / "missing";
    SetOnce<std::string> path;
    path.set((sub / "requests.log").string());
    RequestLog log(path);

    const std::string report = "Failed to create log file: Err(Os { code: 2, kind: NotFound, "
                               "message: \"No such file or directory\" })";
    EXPECT_EQ(log.log_request("a\n"), report);
    EXPECT_EQ(log.log_request(report + "\n"), std::nullopt);
    EXPECT_EQ(log.log_request("b\n"), std::nullopt);

    // Every line still tries a fresh open: the first one after the directory appears is kept.
    fs::create_directory(sub);
    EXPECT_EQ(log.log_request("c\n"), std::nullopt);
    EXPECT_EQ(read(sub / "requests.log"), "c\n");

    fs::remove_all(sub);
    EXPECT_EQ(log.log_request("d\n"), report);
    EXPECT_EQ(log.log_request("e\n"), std::nullopt);
}

TEST_F(RequestLogTest, FailingWritesAreIgnored)
{
    SetOnce<std::string> path;
    path.set("/dev/full");
    RequestLog log(path);
    EXPECT_EQ(log.log_request("lost\n"), std::nullopt);
    EXPECT_EQ(log.log_request("lost too\n"), std::nullopt);
}

TEST(DescribeOsError, ShowsCodeKindAndMessage)
{
    EXPECT_EQ(describe_os_error(ENOENT),
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    EXPECT_EQ(describe_os_error(EACCES),
              "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
    EXPECT_EQ(describe_os_error(ENOTDIR),
              "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }");
    EXPECT_EQ(describe_os_error(EMFILE),
              "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }");
}
