#include "control/route_rows.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>

#include "control/route_group.hpp"

namespace qv::control::route_impl {

// The runs of held set s under `ev`: as noted while the merge evaluated it, or else made from
// the result of each prefix's entry, into `scratch`.
namespace {

std::span<const SetRun> runs_of(const Merged& m, const Evaluated& ev, std::uint32_t s,
                                std::vector<SetRun>& scratch) {
    if (ev.merged) return ev.set_runs[s];
    scratch.clear();
    // The set is a destination of the walk's tables, so all its entries are carried.
    const auto& entries = m.set_entry[s];
    std::uint32_t at = 0;
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
        at = m.carried_at(entries[i], at);
        const std::uint32_t r = ev.result[at];
        if (scratch.empty() || scratch.back().result != r) scratch.push_back(SetRun{i, r});
    }
    return scratch;
}

}  // namespace

std::vector<Row> build_rows(const Context& cx, const Merged& m, Evaluated& ev, const Mode& mode,
                            const std::vector<Dest>& dests) {
    struct Built {
        Row row;
        std::uint32_t ways = none;
        std::uint32_t dest = 0;
        bool single = false;
        bool drop = false;
        std::uint32_t count = 0;  // prefixes
    };
    const HoldersIndex& holders = m.holders;
    std::vector<Built> rows;
    std::vector<std::uint32_t> dest_first(dests.size() + 1, 0);
    std::vector<std::uint32_t> row_of_ways(ev.lists->words.size(), none);  // ways ids < evaluations
    std::vector<std::uint32_t> used;
    std::vector<ListRun> runs;  // lists are rows
    std::vector<SetRun> scratch;
    for (std::uint32_t d = 0; d < dests.size(); ++d) {
        dest_first[d] = static_cast<std::uint32_t>(rows.size());
        const Dest& dest = dests[d];
        auto row_for = [&](std::uint32_t result) {
            const std::uint32_t w = ev.counts[result].ways_id;
            if (row_of_ways[w] == none) {
                row_of_ways[w] = static_cast<std::uint32_t>(rows.size());
                used.push_back(w);
                rows.push_back(Built{Row{dest.to, {}, ways_of(ev, result), passed_of(ev, result)}, w, d});
            }
            return row_of_ways[w];
        };
        auto add_run = [&](const IpPrefix* first, std::uint32_t length, std::uint32_t row) {
            runs.push_back(ListRun{first, length, row});
            rows[row].count += length;
        };
        if (dest.to.is_prefix()) {
            add_run(cx.direct[dest.direct].prefix, 1, row_for(ev.direct_result(m, dest.direct)));
        } else if (dest.set != none) {
            // Set rows hold most of the table. Prefixes of one row come in runs of the set's list.
            const auto& prefixes = cx.set_data[dest.set]->prefixes;
            std::uint32_t last_ways = none, from = 0, row = none;
            const std::span<const SetRun> set_runs = runs_of(m, ev, dest.set, scratch);
            for (std::size_t k = 0; k < set_runs.size(); ++k) {
                // Runs go by prefix, not by evaluation: each one's counts are fetched ahead.
                if (k + 8 < set_runs.size()) __builtin_prefetch(&ev.counts[set_runs[k + 8].result]);
                const SetRun& run = set_runs[k];
                const std::uint32_t w = ev.counts[run.result].ways_id;
                if (w == last_ways) continue;
                if (row != none) add_run(prefixes.data() + from, run.first - from, row);
                last_ways = w;
                from = run.first;
                row = row_for(run.result);
            }
            if (row != none)
                add_run(prefixes.data() + from, static_cast<std::uint32_t>(prefixes.size()) - from, row);
        }
        for (std::uint32_t w : used) row_of_ways[w] = none;
        used.clear();
        if (rows.size() == dest_first[d]) rows.push_back(Built{Row{dest.to, {}, {}, {}}, none, d});
        if (rows.size() == dest_first[d] + 1) rows.back().single = true;
    }
    dest_first[dests.size()] = static_cast<std::uint32_t>(rows.size());
    std::vector<PrefixList> lists = prefix_lists(runs, rows.size(), cx.sources);
    for (std::size_t r = 0; r < rows.size(); ++r) rows[r].row.prefixes = std::move(lists[r]);

    // Sets that gave one row, by the ways of that row.
    std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> single_sets;
    for (const Built& b : rows)
        if (b.single && dests[b.dest].set != none && b.count != 0)
            single_sets[b.ways].push_back(dests[b.dest].set);

    for (Built& b : rows) {
        const Dest& dest = dests[b.dest];
        if (dest.to.is_prefix()) {
            // Its one prefix lies in every set destination holding it, in the row with its ways.
            const HoldersOf h = holders[m.shared[m.direct_at[dest.direct].shared].second];
            b.drop = std::any_of(h.sets.begin(), h.sets.end(),
                                 [&](std::uint32_t s) { return mode.set_is_dest[s]; });
        }
    }
    for (std::uint32_t d = 0; d < dests.size(); ++d) {
        const Dest& dest = dests[d];
        if (dest.to.is_prefix() || dest.set == none || dest_first[d + 1] - dest_first[d] < 2) continue;
        // Per row of this set: the single sets with equal ways that hold every prefix so far.
        std::vector<std::vector<std::uint32_t>> others(dest_first[d + 1] - dest_first[d]);
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r) {
            auto it = single_sets.find(rows[r].ways);
            if (it == single_sets.end()) continue;
            for (std::uint32_t s : it->second)
                if (s != dest.set) others[r - dest_first[d]].push_back(s);
            std::sort(others[r - dest_first[d]].begin(), others[r - dest_first[d]].end());
        }
        // Usually no row has another set to fall to, and the set's prefixes need no look.
        if (std::all_of(others.begin(), others.end(), [](const auto& o) { return o.empty(); })) continue;
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r) row_of_ways[rows[r].ways] = r;
        const auto& entries = m.set_entry[dest.set];
        const std::span<const SetRun> set_runs = runs_of(m, ev, dest.set, scratch);
        for (std::size_t k = 0; k < set_runs.size(); ++k) {
            auto& cand = others[row_of_ways[ev.counts[set_runs[k].result].ways_id] - dest_first[d]];
            const std::size_t end = k + 1 < set_runs.size() ? set_runs[k + 1].first : entries.size();
            for (std::size_t pos = set_runs[k].first; pos < end && !cand.empty(); ++pos) {
                const std::uint32_t h = m.shared_holders(entries[pos]);
                if (h == none) {
                    cand.clear();  // this set's alone
                    break;
                }
                const auto& sets = holders[h].sets;
                std::erase_if(cand, [&](std::uint32_t s) {
                    return !std::binary_search(sets.begin(), sets.end(), s);
                });
            }
        }
        for (std::uint32_t r = dest_first[d]; r < dest_first[d + 1]; ++r) {
            row_of_ways[rows[r].ways] = none;
            rows[r].drop = !others[r - dest_first[d]].empty();
        }
    }

    std::vector<Row> out;
    out.reserve(rows.size());
    for (Built& b : rows)
        if (!b.drop) out.push_back(std::move(b.row));
    return out;
}

}  // namespace qv::control::route_impl
