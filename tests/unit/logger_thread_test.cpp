/*
 * Checks the logger byte for byte by letting it write into a pipe that the test reads back, under
 * a clock that stands still until a test moves it. In the fixture's tests, messages built by small
 * helpers go to `handle`, which gathers output until `flush`, or an error that exits, sends it on.
 * Text messages also reach a log file writer with a thread of its own, so a test drains that
 * writer before it looks at the file or at the reports. The tests named `Threads` run the terminal
 * writer, the ticker and the logger's own loop on real threads and channels instead.
 */
#include "logger/logger_thread.hpp"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using std::chrono::milliseconds;

namespace {

using Clock = BandwithTracker::Clock;
const Clock::time_point T0 = Clock::time_point(std::chrono::hours(2));
// Shared by all the tests in this process, so `SetUp` puts it back to `T0`; a test that moves it
// need not clean up.
Clock::time_point fake_now = T0;

Clock::time_point fake_clock()
{
    return fake_now;
}

// Messages refer to their texts: these stay for the whole test run.
std::string_view keep(std::string text)
{
    // A deque leaves its elements where they are when it grows at the end, so the views handed out
    // earlier stay valid. A vector would move the strings, and with them the characters of short
    // ones, which lie inside the string object.
    static std::deque<std::string> texts;
    return texts.emplace_back(std::move(text));
}

LogMsg stats(StatsEvent e)
{
    return LogMsg{LogMsg::Stats{e}};
}
// The three numbers of `Traffic` are bytes sent, connections opened and connections closed, in
// that order; this helper and the next two set one each and leave the others at zero.
LogMsg sent_bytes(std::uint64_t n)
{
    return stats({StatsEvent::Counted{Traffic{n, 0, 0}}});
}
LogMsg opened()
{
    return stats({StatsEvent::Counted{Traffic{0, 1, 0}}});
}
LogMsg closed()
{
    return stats({StatsEvent::Counted{Traffic{0, 0, 1}}});
}
LogMsg tick()
{
    return stats({StatsEvent::Tick{}});
}
LogMsg request(std::string text)
{
    return LogMsg{LogMsg::Request{keep(std::move(text))}};
}
LogMsg info(std::string text)
{
    return LogMsg{LogMsg::Info{keep(std::move(text))}};
}
// The order of the arguments differs from that of the message: here `exit` comes before `code`,
// while `LogMsg::Error` takes the code first.
LogMsg error(std::string text, bool exit = false, int code = 0)
{
    return LogMsg{LogMsg::Error{keep(std::move(text)), code, exit}};
}

const std::string IDLE_STATUS = "Total requests: 0 | Current requests: 0 | Bytes/s: 0 B/s";

// The logger writing into a pipe that the test reads, with the clock and the log path in hand.
class LoggerTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The default action of SIGPIPE ends the process. Ignored, a write to a pipe without a
        // reader returns EPIPE instead, which the test of a broken stdout relies on.
        std::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read_end_ = fds[0];
        write_end_ = fds[1];
        ::fcntl(read_end_, F_SETFL, O_NONBLOCK);
        fake_now = T0;
    }
    void TearDown() override
    {
        // The log file's thread reads the path it was given at every batch, and the path dies
        // with the fixture: it must be done with what the test handed it first.
        EXPECT_TRUE(log_file_.drain(std::chrono::seconds(10)));
        ::close(read_end_);
        ::close(write_end_);
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // Loggers made by one test share the pipe, the log file writer and the clock, but each starts
    // with counters of its own. A test that makes several has to empty the pipe with `screen` in
    // between.
    Logger make_logger(bool no_color = false)
    {
        LoggerOptions options;
        options.out_fd = write_end_;
        options.no_color = no_color;
        options.log_file = &log_file_;
        options.now = fake_clock;
        return Logger(std::move(options));
    }

    // What the log file's writer had to report, once it has written what it was given.
    const std::vector<std::string>& reports()
    {
        // Draining comes before the lock: the callback that adds a report takes the same mutex, so
        // waiting for the writer while holding it could stall both. The reference outlives the
        // lock, so read it before giving the writer more to do.
        EXPECT_TRUE(log_file_.drain(std::chrono::seconds(10)));
        std::lock_guard lock(reports_mutex_);
        return reports_;
    }

    // The log file once everything handled has been written.
    std::string log_file_text(Logger& logger, const fs::path& file)
    {
        // The order matters: what the logger has gathered must be handed on before waiting for the
        // writer, or the drain could finish with lines still held by the logger.
        logger.flush();
        EXPECT_TRUE(log_file_.drain(std::chrono::seconds(10)));
        return read_file(file);
    }

    // Everything written to the terminal so far.
    std::string screen()
    {
        std::string out;
        char buffer[4096];
        ssize_t n;
        // The read end is non-blocking, so the loop ends with EAGAIN once the pipe is empty
        // instead of waiting for more. Reading also consumes: a second call returns just what was
        // written since the first.
        while ((n = ::read(read_end_, buffer, sizeof buffer)) > 0)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    fs::path use_log_file()
    {
        // `mkdtemp` replaces the X's in place, so after the call `pattern` holds the name of the
        // directory it made.
        std::string pattern = (fs::temp_directory_path() / "tandrel-logger-XXXXXX").string();
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // Without this call the path stays unset, as in the tests that look at the terminal alone,
        // and `dir_` stays empty, which tells `TearDown` that there is nothing to remove.
        log_path_.set((dir_ / "requests.log").string());
        return dir_ / "requests.log";
    }

    static std::string read_file(const fs::path& path)
    {
        // A file that cannot be opened reads as an empty string, so a missing log shows up as a
        // failed comparison in the test.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    int read_end_ = -1;
    int write_end_ = -1;
    SetOnce<std::string> log_path_;
    fs::path dir_;
    std::mutex reports_mutex_;
    std::vector<std::string> reports_;
    // Declared last on purpose of lifetime: members are destroyed in reverse order, so the writer
    // goes first, while the path, the mutex and the vector it refers to still exist. The callback
    // locks because reports may be added from the writer's thread while the test reads them.
    LogFileWriter log_file_{log_path_, [this](std::string text) {
                                std::lock_guard lock(reports_mutex_);
                                reports_.push_back(std::move(text));
                            }};
};

} // namespace

// A tick moves the cursor up one line, erases that line and writes the status again with a
// newline, so the cursor ends where it began. Without colour the grey is replaced by a plain
// reset, while the cursor movements stay.
TEST_F(LoggerTest, TickRedrawsTheStatusLineInPlace)
{
    for (bool no_color : {false, true}) {
        auto logger = make_logger(no_color);
        EXPECT_EQ(logger.handle(tick()), std::nullopt);
        logger.flush();
        std::string grey = no_color ? "\x1b[m" : "\x1b[38;5;8m";
        EXPECT_EQ(screen(), "\x1b[1A\x1b[2K" + grey + IDLE_STATUS + "\n\x1b[0m");
    }
}

// A message takes the place of the old status line and a new status follows it on screen. No
// connection is counted here, so the status stays the idle one whatever the kind of message.
TEST_F(LoggerTest, EachMessageKindGoesAboveAFreshStatusLine)
{
    struct Case {
        LogMsg msg;
        bool no_color;
        std::string head;
    };
    const Case cases[] = {
        {request("127.0.0.1 GET /a.txt"), false, ""},
        {request("127.0.0.1 GET /a.txt"), true, ""},
        {info("Listening"), false, "\x1b[38;5;11m\xe2\x84\xb9\xef\xb8\x8f "},
        {info("Listening"), true, "\x1b[m\xe2\x84\xb9\xef\xb8\x8f "},
        {error("Failed"), false, "\x1b[38;5;9m\xe2\x9a\xa0\xef\xb8\x8f "},
        {error("Failed"), true, "\x1b[m\xe2\x9a\xa0\xef\xb8\x8f "},
    };
    for (const auto& c : cases) {
        auto logger = make_logger(c.no_color);
        EXPECT_EQ(logger.handle(c.msg), std::nullopt);
        logger.flush();
        std::string grey = c.no_color ? "\x1b[m" : "\x1b[38;5;8m";
        // Picks the text out of whichever kind the message holds; a kind without a `message`
        // member gives an empty string, so the lambda compiles for all of them.
        std::string text = std::visit(
            [](const auto& m) {
                if constexpr (requires { m.message; })
                    return std::string(m.message);
                else
                    return std::string();
            },
            c.msg.kind);
        // In order: the status is written on the current line, then the cursor returns to column
        // 1, goes up one line and erases the old status there. The message is written in its
        // place, the rest of that line is cleared, and two newlines carry the cursor below the new
        // status.
        EXPECT_EQ(screen(), "\x1b[2K" + grey + IDLE_STATUS + "\x1b[0m\x1b[1G\x1b[1A\x1b[2K" +
                                c.head + text + "\x1b[K\n\n\x1b[0m")
            << text << " no_color=" << c.no_color;
    }
}

TEST_F(LoggerTest, CountersFollowConnectionsAndNeverGoBelowZero)
{
    auto logger = make_logger();
    // Traced through: the first close finds 0 and leaves it, three opens make 3, four closes go 2,
    // 1, 0, 0, and the last open makes 1. The total counts the four opens and ignores the closes.
    for (const auto& msg :
         {closed(), opened(), opened(), opened(), closed(), closed(), closed(), closed(), opened()})
        logger.handle(msg);
    logger.handle(tick());
    logger.flush();
    EXPECT_EQ(screen(), "\x1b[1A\x1b[2K\x1b[38;5;8mTotal requests: 4 | Current requests: 1 | "
                        "Bytes/s: 0 B/s\n\x1b[0m");
}

TEST_F(LoggerTest, RateCountsTheBytesOfTheLastSecondAtEachRedraw)
{
    auto logger = make_logger(true);
    logger.handle(sent_bytes(300));
    fake_now = T0 + milliseconds(200);
    logger.handle(sent_bytes(400));
    // 300 bytes are sent at 0 ms and 400 at 200 ms. Bytes exactly one second old still count, so
    // the sum is 700 up to 1000 ms; at 1001 ms the 300 are gone, and at 1201 ms the 400 are too.
    const std::pair<int, std::string> readings[] = {
        {500, "700 B/s"}, {1000, "700 B/s"}, {1001, "400 B/s"}, {1200, "400 B/s"}, {1201, "0 B/s"}};
    for (const auto& [at, rate] : readings) {
        fake_now = T0 + milliseconds(at);
        logger.handle(tick());
        logger.flush();
        EXPECT_EQ(screen(), "\x1b[1A\x1b[2K\x1b[mTotal requests: 0 | Current requests: 0 | "
                            "Bytes/s: " +
                                rate + "\n\x1b[0m")
            << "at " << at << " ms";
    }
    // A message line carries the same fresh status.
    logger.handle(sent_bytes(5));
    // The clock still stands at 1201 ms, where the earlier bytes have expired, so the status above
    // this request counts the 5 new bytes alone.
    logger.handle(request("r"));
    logger.flush();
    EXPECT_NE(screen().find("Bytes/s: 5 B/s\x1b[0m"), std::string::npos);
}

// The same messages go through two loggers, one flushed after every message and one flushed once
// at the end. Both start from zero under an unmoved clock, so their statuses agree and the bytes
// can be compared whole.
TEST_F(LoggerTest, ABatchLeavesAsTheSameBytesInOneWrite)
{
    std::vector<LogMsg> batch = {tick(),      opened(), request("one"),
                                 info("two"), tick(),   error("three")};
    std::string separately;
    {
        auto logger = make_logger();
        for (const auto& msg : batch) {
            logger.handle(msg);
            logger.flush();
            separately += screen();
        }
    }
    auto logger = make_logger();
    for (const auto& msg : batch)
        logger.handle(msg);
    // Handling alone writes nothing; the output waits for the flush.
    EXPECT_EQ(screen(), "");
    logger.flush();
    EXPECT_EQ(screen(), separately);
}

TEST_F(LoggerTest, ErrorWithExitIsFlushedAndEndsWithItsStatus)
{
    auto logger = make_logger();
    logger.handle(request("before"));
    // No flush is called between this and `screen`: an error that exits sends out what was
    // gathered, the earlier request included, and its own text last. The caller ends the process
    // on the returned status, so there would be no later chance.
    EXPECT_EQ(logger.handle(error("fatal", true, 1)), 1);
    auto out = screen();
    EXPECT_NE(out.find("before"), std::string::npos);
    const std::string tail = "fatal\x1b[K\n\n\x1b[0m";
    ASSERT_GE(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
    // Status 0 is still a request to exit and differs from `nullopt`, which means carry on. A code
    // without the exit flag, as in the next line, is not returned.
    EXPECT_EQ(logger.handle(error("fatal", true, 0)), 0);
    EXPECT_EQ(logger.handle(error("not fatal", false, 3)), std::nullopt);
}

// A newline in a request could pass for a second log line, and an escape could move the cursor or
// clear the screen. The bytes c2 9b are UTF-8 for U+009B, the one-character form of ESC [, so it
// is written out as a code point rather than as a byte.
TEST_F(LoggerTest, ControlCharactersAreEscapedOnScreenAndInTheLogFile)
{
    auto file = use_log_file();
    auto logger = make_logger();
    logger.handle(request("GET /a\nfake 200"));
    logger.handle(request("GET /\x1b[2Jx \xc2\x9b"));
    logger.flush();
    auto out = screen();
    EXPECT_NE(out.find("\x1b[2KGET /a\\x0afake 200\x1b[K\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\x1b[2KGET /\\x1b[2Jx \\u{9b}\x1b[K\n\n"), std::string::npos) << out;
    EXPECT_EQ(log_file_text(logger, file), "GET /a\\x0afake 200\nGET /\\x1b[2Jx \\u{9b}\n");
}

TEST_F(LoggerTest, LogFileGetsEveryTextMessageAsAPlainLine)
{
    auto file = use_log_file();
    // Text left by an earlier run must be gone afterwards: the expected content starts with the
    // first message of this logger. Ticks and traffic leave no line, and the prefixes and colours
    // of the terminal do not appear.
    std::ofstream(file) << "old run\n";
    auto logger = make_logger();
    for (const auto& msg : {tick(), opened(), request("GET / 200"), sent_bytes(9),
                            info("Listening"), error("Broken"), closed()})
        logger.handle(msg);
    EXPECT_EQ(log_file_text(logger, file), "GET / 200\nListening\nBroken\n");
    EXPECT_TRUE(reports().empty());
}

TEST_F(LoggerTest, LogFileFailureIsReportedOnceAndNeverFeedsItself)
{
    log_path_.set("/nonexistent-tandrel-dir/requests.log");
    auto logger = make_logger();
    logger.handle(request("GET / 200"));
    logger.flush();
    // `reports` waits for the writer, so the count is final for what has been flushed so far, and
    // not a matter of timing.
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_EQ(reports()[0], "Failed to create log file: Err(Os { code: 2, kind: NotFound, "
                            "message: \"No such file or directory\" })");

    // The report comes back through the channel, is shown, and does not report again.
    logger.handle(error(reports()[0]));
    logger.handle(request("GET /b 200"));
    logger.flush();
    EXPECT_EQ(reports().size(), 1u);
    auto out = screen();
    EXPECT_NE(out.find("\x1b[38;5;9m\u26a0\ufe0f Failed to create log file: Err(Os { code: 2"),
              std::string::npos);
    EXPECT_NE(out.find("GET /b 200"), std::string::npos);
}

TEST_F(LoggerTest, ABrokenOrFullStdoutDoesNotStopTheLogger)
{
    auto file = use_log_file();
    auto logger = make_logger();

    // Non-blocking and full: the output is dropped instead of waited for.
    ::fcntl(write_end_, F_SETFL, O_NONBLOCK);
    // Larger than a pipe takes in one piece, so a write may be cut short to fit; the loop goes on
    // until the pipe refuses more.
    std::string filler(1 << 16, 'x');
    while (::write(write_end_, filler.data(), filler.size()) > 0) {
    }
    logger.handle(request("dropped"));
    logger.flush();
    logger.handle(tick());
    logger.flush();

    // The reader is gone: writes fail with EPIPE.
    ::close(read_end_);
    // Gives `TearDown` an open descriptor to close, in place of the one closed here.
    read_end_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    logger.handle(request("into a closed pipe"));
    logger.flush();
    EXPECT_EQ(logger.handle(error("fatal", true, 1)), 1);
    // All three texts are in the file although none of them reached a reader: the log file does
    // not depend on the terminal's fate.
    EXPECT_EQ(log_file_text(logger, file), "dropped\ninto a closed pipe\nfatal\n");
}

// A terminal that stops reading holds up neither the logger nor the log file: request lines it
// has no room for are counted, and shown as a count once it reads again.
TEST_F(LoggerTest, ABlockedTerminalMissesRequestLinesButNotTheLogFile)
{
    auto file = use_log_file();
    TerminalWriter terminal(write_end_);
    LoggerOptions options;
    options.out_fd = write_end_;
    options.log_file = &log_file_;
    options.now = fake_clock;
    options.terminal = &terminal;
    Logger logger(std::move(options));

    // A request with its status takes about 100 bytes on screen, so 20,000 of them make some 2 MB,
    // twice the bound checked below. Flushing after each hundredth line ends with i = 19999, so no
    // request is left over.
    constexpr int LINES = 20000;
    for (int i = 0; i < LINES; ++i) {
        logger.handle(request("GET /" + std::to_string(i)));
        if (i % 100 == 99)
            logger.flush();
    }
    // Errors are not among the lines that may be missed: this one has to appear however full the
    // queue is. It also accounts for the extra line in the log file.
    logger.handle(error("still shown"));
    logger.flush();
    // Nobody read the terminal meanwhile, so it took no more than a pipe holds plus the bound.
    EXPECT_LT(terminal.queued(), 1u << 20);

    std::string log = log_file_text(logger, file);
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), LINES + 1);
    EXPECT_EQ(log.substr(0, 7), "GET /0\n");

    // The terminal reads again: what it missed is counted before the next line.
    std::string out;
    // Reading and waiting have to alternate: the writer can go on only when the pipe has room, so
    // each round empties the pipe and gives the writer up to 10 ms. The loop below stops after
    // 1000 rounds rather than hang.
    auto drained = [&] {
        out += screen();
        return terminal.drain(std::chrono::milliseconds(10));
    };
    for (int i = 0; i < 1000 && !drained(); ++i) {
    }
    logger.handle(request("GET /after"));
    logger.flush();
    ASSERT_TRUE(terminal.drain(std::chrono::seconds(10)));
    out += screen();

    // The terminal may have taken some output in between, so the gaps may be several, each
    // with its count.
    const std::string notice_start = "\xe2\x84\xb9\xef\xb8\x8f ... ";
    auto notice = out.find(notice_start);
    ASSERT_NE(notice, std::string::npos) << out.substr(out.size() - 300);
    std::size_t missed = 0;
    std::size_t last_notice = notice;
    // Adds up the counts of all the notices. Commas that group the digits are skipped, so "12,345"
    // is read as 12345, and the number ends at the first other character.
    for (auto at_notice = notice; at_notice != std::string::npos;
         at_notice = out.find(notice_start, at_notice + 1)) {
        last_notice = at_notice;
        std::size_t count = 0;
        for (std::size_t at = at_notice + notice_start.size();
             std::isdigit(static_cast<unsigned char>(out[at])) || out[at] == ','; ++at) {
            if (out[at] != ',')
                count = count * 10 + static_cast<std::size_t>(out[at] - '0');
        }
        missed += count;
    }
    EXPECT_NE(out.find(" request lines not shown\x1b[K", notice), std::string::npos);
    std::size_t shown = 0;
    // A request's text directly follows the erasing of its line, so this sequence counts requests
    // on screen and passes over statuses, errors and notices.
    for (auto at = out.find("\x1b[2KGET /"); at != std::string::npos;
         at = out.find("\x1b[2KGET /", at + 1))
        ++shown;
    EXPECT_GT(missed, 0u);
    // No request may be lost without being counted, nor counted and shown as well: 20,000 from the
    // loop and the one after it make 20,001.
    EXPECT_EQ(shown + missed, static_cast<std::size_t>(LINES) + 1); // "GET /after" is shown too
    EXPECT_NE(out.find("still shown"), std::string::npos);
    EXPECT_GT(out.find("GET /after"), last_notice);
}

TEST(Threads, TerminalWriterWritesInOrderAndDrains)
{
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::string expected;
    {
        TerminalWriter terminal(fds[1]);
        for (int i = 0; i < 100; ++i) {
            std::string piece = std::to_string(i) + ",";
            // Taken before the write, which leaves `piece` empty.
            expected += piece;
            terminal.write(piece);
            EXPECT_TRUE(piece.empty());
        }
        // The pieces come to 290 bytes, ten of two and ninety of three, which a pipe holds without
        // a reader. Once drained, they are all there for the single read below.
        EXPECT_TRUE(terminal.drain(std::chrono::seconds(10)));
    }
    std::string out(expected.size(), '\0');
    EXPECT_EQ(::read(fds[0], out.data(), out.size()), static_cast<ssize_t>(out.size()));
    EXPECT_EQ(out, expected);
    ::close(fds[0]);
    ::close(fds[1]);
}

TEST(Threads, TickerTicksUntilTheLoggerIsGone)
{
    // The test keeps its own sender to the end, so what stops the ticker is the loss of the
    // receiver and not of the senders.
    auto [sender, receiver] = Channel::open();
    std::thread ticker(run_ticker, sender);
    std::vector<ChannelRecord> batch;
    ASSERT_TRUE(receiver.receive_all(batch));
    ASSERT_FALSE(batch.empty());
    // Kept in a variable of its own because `get_if` returns a pointer into it.
    const LogMsg first = from_record(batch[0]);
    auto* stats = std::get_if<LogMsg::Stats>(&first.kind);
    ASSERT_NE(stats, nullptr);
    EXPECT_TRUE(std::holds_alternative<StatsEvent::Tick>(stats->event.kind));
    {
        // Moves the receiver into a variable that dies at the brace. The one from `open` lives
        // until the test ends, and without this the join below would wait for a ticker that still
        // has a listener.
        auto gone = std::move(receiver);
    }
    ticker.join();
}

TEST(Threads, LoggerWritesEachBatchToStdoutAndEndsWithTheChannel)
{
    // What the tests before this one counted (their connections) is not this logger's.
    (void)take_traffic();
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    // Standard output is now a second descriptor of the pipe's write end. The read loop at the end
    // finishes at end of file, which comes only after both this one is put back and `fds[1]` is
    // closed.
    int saved_stdout = ::dup(STDOUT_FILENO);
    ::dup2(fds[1], STDOUT_FILENO);
    std::thread logger;
    {
        TerminalWriter terminal(STDOUT_FILENO);
        auto [sender, receiver] = Channel::open();
        logger = std::thread(run_logger, std::move(receiver), &terminal, nullptr);
        // Counted before the message is sent, so that the batch carrying the message finds it and
        // its status says one request.
        count_opened_connection();
        const ChannelRecord last = to_record(LogMsg{LogMsg::Request{"GET /last"}});
        sender.send(last.kind, last.number, last.text);
        // Two waits in turn: first until the logger has handled the record, then until the
        // terminal writer has written what the logger gave it.
        sender.wait_until_handled();
        EXPECT_TRUE(terminal.drain(std::chrono::seconds(10)));
    } // the last sender is gone: the logger sees the channel close
    logger.join();
    ::dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    ::close(fds[1]);
    std::string out;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_NE(out.find("Total requests: 1 | Current requests: 1 | Bytes/s: 0 B/s"),
              std::string::npos);
    EXPECT_NE(out.find("GET /last\x1b[K\n\n"), std::string::npos) << out;
}
