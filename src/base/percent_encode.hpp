#pragma once

#include <array>
#include <string>
#include <string_view>

// The bytes a percent-encoding keeps as they are: the ASCII letters and digits, and the
// punctuation that its destination allows.
class KeptBytes {
public:
    constexpr explicit KeptBytes(std::string_view punctuation)
    {
        for (unsigned c = 0; c < is_kept_.size(); ++c)
            is_kept_[c] =
                (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        for (char c : punctuation)
            is_kept_[static_cast<unsigned char>(c)] = true;
    }

    constexpr bool keeps(unsigned char c) const { return is_kept_[c]; }

private:
    std::array<bool, 256> is_kept_{};
};

// Appends `text` to `out`, every byte that `kept` does not keep written as "%" and two upper-case
// hex digits. Each destination names its own kept bytes (see percent_encode_path).
void append_percent_encoded(std::string& out, std::string_view text, const KeptBytes& kept);
