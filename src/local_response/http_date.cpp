#include "local_response/http_date.hpp"

#include "base/clock_text.hpp"

#include <array>

namespace {

constexpr std::array<std::string_view, 7> DAY_NAMES = {"Mon", "Tue", "Wed", "Thu",
                                                       "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> LONG_DAY_NAMES = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> MONTH_NAMES = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads a date's text left to right; each step fails the whole read once one has failed.
class DateReader {
public:
    explicit DateReader(std::string_view text) : rest_(text) {}

    bool ok() const { return ok_ && rest_.empty(); }

    void literal(std::string_view expected)
    {
        if (ok_ && rest_.starts_with(expected))
            rest_.remove_prefix(expected.size());
        else
            ok_ = false;
    }

    // Which of `names` comes next (case-sensitive, as the grammar has them); -1 for none.
    template <std::size_t N> int name(const std::array<std::string_view, N>& names)
    {
        for (std::size_t i = 0; ok_ && i < N; ++i) {
            if (rest_.starts_with(names[i])) {
                rest_.remove_prefix(names[i].size());
                return static_cast<int>(i);
            }
        }
        ok_ = false;
        return -1;
    }

    // `count` digits as a number; a space may stand for a leading zero when `may_pad`.
    int digits(std::size_t count, bool may_pad = false)
    {
        int value = 0;
        for (std::size_t i = 0; ok_ && i < count; ++i) {
            const char c = rest_.empty() ? '\0' : rest_.front();
            if (c >= '0' && c <= '9')
                value = value * 10 + (c - '0');
            else if (!(may_pad && i == 0 && c == ' '))
                ok_ = false;
            if (ok_)
                rest_.remove_prefix(1);
        }
        return value;
    }

    void time_of_day(std::tm& tm)
    {
        tm.tm_hour = digits(2);
        literal(":");
        tm.tm_min = digits(2);
        literal(":");
        tm.tm_sec = digits(2);
    }

private:
    std::string_view rest_;
    bool ok_ = true;
};

bool is_leap_year(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int month, int year)
{
    constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 1 && is_leap_year(year) ? 29 : DAYS[static_cast<std::size_t>(month)];
}

// Fields read as a date, with its year in full; second 60 is a leap second, which the count of
// seconds since the epoch carries into the next minute.
std::optional<std::time_t> to_time(std::tm tm, int year)
{
    if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > days_in_month(tm.tm_mon, year) ||
        tm.tm_hour > 23 || tm.tm_min > 59 || tm.tm_sec > 60)
        return std::nullopt;
    tm.tm_year = year - 1900;
    return ::timegm(&tm);
}

// The two forms that end in "GMT": a day's name, a comma, the day, month and year, and the time.
// `long_year` tells IMF-fixdate (a short name, spaces, four digits) from RFC 850 (a long name,
// dashes, two digits, which the year is then read from as of `now`).
std::optional<std::time_t> read_gmt_date(std::string_view text, bool long_year, std::time_t now)
{
    DateReader reader(text);
    std::tm tm{};
    if (long_year)
        reader.name(DAY_NAMES);
    else
        reader.name(LONG_DAY_NAMES);
    const std::string_view separator = long_year ? " " : "-";
    reader.literal(", ");
    tm.tm_mday = reader.digits(2);
    reader.literal(separator);
    tm.tm_mon = reader.name(MONTH_NAMES);
    reader.literal(separator);
    int year = reader.digits(long_year ? 4 : 2);
    reader.literal(" ");
    reader.time_of_day(tm);
    reader.literal(" GMT");
    if (!reader.ok())
        return std::nullopt;
    if (!long_year) {
        std::tm today{};
        ::gmtime_r(&now, &today);
        const int this_year = today.tm_year + 1900;
        year += this_year - this_year % 100;
        if (year > this_year + 50)
            year -= 100;
    }
    return to_time(tm, year);
}

std::optional<std::time_t> read_asctime_date(std::string_view text)
{
    DateReader reader(text);
    std::tm tm{};
    reader.name(DAY_NAMES);
    reader.literal(" ");
    tm.tm_mon = reader.name(MONTH_NAMES);
    reader.literal(" ");
    tm.tm_mday = reader.digits(2, true);
    reader.literal(" ");
    reader.time_of_day(tm);
    reader.literal(" ");
    const int year = reader.digits(4);
    return reader.ok() ? to_time(tm, year) : std::nullopt;
}

} // namespace

TimeText format_http_date(std::time_t t)
{
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return TimeText("%a, %d %b %Y %H:%M:%S GMT", tm);
}

std::optional<std::time_t> parse_http_date(std::string_view text, std::time_t now)
{
    // The forms part at their fourth byte: a comma after a short day name, a space after one in
    // asctime's form, a letter of a long day name.
    if (text.size() > 3 && text[3] == ' ')
        return read_asctime_date(text);
    return read_gmt_date(text, text.size() > 3 && text[3] == ',', now);
}
