#pragma once
// What an owner's command prints, line by line, in order: sentences for the person (standard
// error) and the items a script may capture (standard output: a network id, addresses, tickets,
// the listing). Each line is kept, and handed on at once to a printer when there is one, so that
// what was printed before a failure is not lost.

#include <functional>
#include <string>
#include <vector>

namespace qv::cli {

enum class OwnerChannel { note, item };  // standard error, standard output

struct OwnerLine {
    OwnerChannel channel;
    std::string text;  // ends with its line feed
    friend bool operator==(const OwnerLine&, const OwnerLine&) = default;
};

class OwnerOutput {
public:
    explicit OwnerOutput(std::function<void(const OwnerLine&)> printer = {}) : printer_(std::move(printer)) {}

    void note(std::string text) { add(OwnerChannel::note, std::move(text)); }
    void item(std::string text) { add(OwnerChannel::item, std::move(text)); }

    const std::vector<OwnerLine>& lines() const { return lines_; }
    // Everything one channel got, in order.
    std::string text(OwnerChannel channel) const {
        std::string out;
        for (const auto& l : lines_)
            if (l.channel == channel) out += l.text;
        return out;
    }
    std::string notes() const { return text(OwnerChannel::note); }
    std::string items() const { return text(OwnerChannel::item); }

private:
    void add(OwnerChannel channel, std::string text) {
        lines_.push_back({channel, std::move(text)});
        if (printer_) printer_(lines_.back());
    }

    std::function<void(const OwnerLine&)> printer_;
    std::vector<OwnerLine> lines_;
};

}  // namespace qv::cli
