/*
 * Exercises the log file writer against real files, a FIFO and /dev/full in a temporary directory.
 * Each test sets the path at most once, hands over batches of lines, waits until the writer is
 * done with them, and then looks at the file, the collected error reports or the count of lost
 * lines. Without that wait the checks would race with the writing.
 */
#include "logger/log_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class LogFileWriterTest : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tandrel-log-XXXXXX").string();
        // mkdtemp replaces the X characters in the string itself, so afterwards it holds the name
        // of the directory created.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // The overload with an error code does not throw when the removal fails.
        fs::remove_all(dir_, ec);
    }

    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Hands `lines` to the writer and waits until it has written them.
    void write(std::string lines)
    {
        writer_.write(lines);
        ASSERT_TRUE(writer_.drain(std::chrono::seconds(10)));
    }

    std::vector<std::string> reports()
    {
        // Copied under the mutex the report callback also takes, so the caller compares a stable
        // snapshot.
        std::lock_guard lock(mutex_);
        return reports_;
    }

    fs::path dir_;
    SetOnce<std::string> path_;
    std::mutex mutex_;
    std::vector<std::string> reports_;
    // Declared last and so destroyed first: the callback uses the mutex and the vector above,
    // which must outlive the writer.
    LogFileWriter writer_{path_, [this](std::string text) {
                              std::lock_guard lock(mutex_);
                              reports_.push_back(std::move(text));
                          }};
};

} // namespace

TEST_F(LogFileWriterTest, WithoutAPathNothingIsWritten)
{
    EXPECT_FALSE(writer_.has_path());
    write("line\n");
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_TRUE(reports().empty());
}

TEST_F(LogFileWriterTest, EmptiedAtFirstLineThenAppendedAndRecreatedWhenGone)
{
    auto file = dir_ / "requests.log";
    std::ofstream(file) << "last run\n";
    path_.set(file.string());

    write("first\n");
    EXPECT_EQ(read(file), "first\n");
    write("second\nthird\n");
    EXPECT_EQ(read(file), "first\nsecond\nthird\n");

    fs::remove(file);
    write("fourth\n");
    EXPECT_EQ(read(file), "fourth\n");

    // A file moved away keeps what it had; the path gets a fresh file.
    fs::rename(file, dir_ / "moved.log");
    write("fifth\n");
    EXPECT_EQ(read(dir_ / "moved.log"), "fourth\n");
    EXPECT_EQ(read(file), "fifth\n");
    EXPECT_TRUE(reports().empty());
}

TEST_F(LogFileWriterTest, NewFileHonoursTheUmask)
{
    auto file = dir_ / "requests.log";
    path_.set(file.string());
    // The umask belongs to the whole process, so it is fixed for the creation and put back right
    // after. With 022, write permission for group and others is removed, which leaves 0644.
    mode_t old_mask = ::umask(022);
    write("x\n");
    ::umask(old_mask);
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0644u);
}

TEST_F(LogFileWriterTest, FailedOpenIsReportedOnceUntilAnOpenSucceeds)
{
    auto sub = dir_ / "missing";
    path_.set((sub / "requests.log").string());

    const std::string report = "Failed to create log file: Err(Os { code: 2, kind: NotFound, "
                               "message: \"No such file or directory\" })";
    write("a\n");
    // The report itself is written as a log line, as happens when it is logged like other
    // messages; it must not cause a second report.
    write(report + "\n");
    write("b\n");
    EXPECT_EQ(reports(), std::vector<std::string>{report});

    // Every batch still tries a fresh open: the first one after the directory appears is kept.
    fs::create_directory(sub);
    write("c\n");
    EXPECT_EQ(read(sub / "requests.log"), "c\n");

    // The successful open for "c" ended the first run of failures, so "d" is reported again and
    // "e" is not: two reports in all.
    fs::remove_all(sub);
    write("d\n");
    write("e\n");
    EXPECT_EQ(reports(), (std::vector<std::string>{report, report}));
}

// A FIFO that nobody reads is a failed open, not a wait; once a reader comes, the next batch
// reaches it.
TEST_F(LogFileWriterTest, AFifoWithoutAReaderFailsToOpenUntilOneComes)
{
    auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    path_.set(fifo.string());
    write("nobody reads this\n");
    ASSERT_EQ(reports().size(), 1u);
    // Code 6 is ENXIO, which a non-blocking open for writing gives on a FIFO without a reader.
    EXPECT_NE(reports()[0].find("code: 6,"), std::string::npos) << reports()[0];

    // O_NONBLOCK lets this open return without a writer, and keeps the read below from hanging if
    // nothing arrived.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    write("read\n");
    char got[16] = {};
    EXPECT_EQ(::read(reader, got, sizeof got), 5);
    EXPECT_EQ(std::string(got), "read\n");
    ::close(reader);
}

TEST_F(LogFileWriterTest, FailingWritesCountTheLinesLost)
{
    // This device opens normally but fails every write with ENOSPC, so lines are lost without any
    // failed open to report.
    path_.set("/dev/full");
    EXPECT_TRUE(writer_.is_taking());
    write("lost\nlost too\n");
    write("and this\n");
    // Two lines from the first batch and one from the second make 3. Taking the count resets it,
    // so the next call gives 0.
    EXPECT_EQ(writer_.take_lost(), 3u);
    EXPECT_EQ(writer_.take_lost(), 0u);
    EXPECT_FALSE(writer_.is_taking());
    EXPECT_TRUE(reports().empty());
}

TEST(DescribeOsError, ShowsCodeKindAndMessage)
{
    // The codes are the Linux errno numbers. An error without a kind of its own here, such as
    // EMFILE, is shown as Uncategorized.
    EXPECT_EQ(describe_os_error(ENOENT),
              "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
    EXPECT_EQ(describe_os_error(EACCES),
              "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }");
    EXPECT_EQ(describe_os_error(ENOTDIR),
              "Os { code: 20, kind: NotADirectory, message: \"Not a directory\" }");
    EXPECT_EQ(describe_os_error(EMFILE),
              "Os { code: 24, kind: Uncategorized, message: \"Too many open files\" }");
}
