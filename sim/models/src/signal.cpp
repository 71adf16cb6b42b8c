#include "sim/models/signal.h"

#include <algorithm>
#include <map>
#include <stdexcept>

namespace sim {

Signal::Signal(std::string name, bool idle_level)
    : name_(std::move(name)), base_level_(idle_level) {}

bool Signal::level_at(uint64_t ns) const {
    // The last transition at or before `ns`.
    auto after = std::upper_bound(transitions_.begin(), transitions_.end(), ns,
                                  [](uint64_t t, const Transition& tr) { return t < tr.ns; });
    return after == transitions_.begin() ? base_level_ : std::prev(after)->level;
}

void Signal::drive(uint64_t ns, bool level) {
    if (!transitions_.empty() && ns < transitions_.back().ns) {
        throw std::logic_error(name_ + ": driven back in time");
    }
    const bool current = transitions_.empty() ? base_level_ : transitions_.back().level;
    if (current == level) {
        return;
    }
    if (!transitions_.empty() && transitions_.back().ns == ns) {
        transitions_.pop_back(); // a pulse of no width
    } else {
        transitions_.push_back({ns, level});
    }
    for (auto& record : recorders_) {
        record(ns, level);
    }
    for (auto& listener : listeners_) {
        listener();
    }
}

std::optional<uint64_t> Signal::next_edge(uint64_t from_ns, bool level) const {
    auto it = std::lower_bound(transitions_.begin(), transitions_.end(), from_ns,
                               [](const Transition& tr, uint64_t t) { return tr.ns < t; });
    for (; it != transitions_.end(); ++it) {
        if (it->level == level) {
            return it->ns;
        }
    }
    return std::nullopt;
}

void Signal::forget_before(uint64_t ns) {
    while (transitions_.size() > 1 && transitions_[1].ns <= ns) {
        base_level_ = transitions_.front().level;
        transitions_.pop_front();
    }
}

void VcdTrace::add(Signal& signal, const std::string& scope, const std::string& line) {
    const auto index = uint32_t(lines_.size());
    lines_.push_back({scope, line, signal.level_at(0)});
    signal.on_transition([this, index](uint64_t ns, bool level) {
        changes_.push_back({ns, index, level});
    });
}

namespace {
// VCD identifiers: printable characters from '!' on, in base 94.
std::string identifier(uint32_t index) {
    std::string id;
    do {
        id += char('!' + index % 94);
        index /= 94;
    } while (index != 0);
    return id;
}
} // namespace

std::string VcdTrace::text(uint64_t end_ns) const {
    std::string out = "$date morvik-sim $end\n$version morvik-sim logic trace $end\n"
                      "$timescale 1 ns $end\n";
    std::map<std::string, std::vector<uint32_t>> scopes;
    for (uint32_t i = 0; i < lines_.size(); ++i) {
        scopes[lines_[i].scope].push_back(i);
    }
    for (const auto& [scope, members] : scopes) {
        out += "$scope module " + scope + " $end\n";
        for (uint32_t i : members) {
            out += "$var wire 1 " + identifier(i) + " " + lines_[i].name + " $end\n";
        }
        out += "$upscope $end\n";
    }
    out += "$enddefinitions $end\n#0\n$dumpvars\n";
    for (uint32_t i = 0; i < lines_.size(); ++i) {
        out += (lines_[i].initial ? "1" : "0") + identifier(i) + "\n";
    }
    out += "$end\n";
    std::vector<Change> sorted = changes_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Change& a, const Change& b) { return a.ns < b.ns; });
    uint64_t at = 0;
    for (const Change& change : sorted) {
        if (change.ns != at) {
            at = change.ns;
            out += "#" + std::to_string(at) + "\n";
        }
        out += (change.level ? "1" : "0") + identifier(change.line) + "\n";
    }
    if (end_ns > at) {
        out += "#" + std::to_string(end_ns) + "\n";
    }
    return out;
}

} // namespace sim
