// table.cpp: medians, spreads and ratios of the rounds, laid out as one table with the goals at its foot.
#include "table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "connections.h"

namespace bench {

// Keeps one figure per key and round, saves and loads them as tab-separated text, and prints them
// as a Markdown table with a verdict for each goal. NaN marks a round that was not measured and is
// left out of medians, so a key without figures shows as a dash. printTable() describes rows and
// goals as data that name figures by key; rowLine() and goalLine() look the keys up and turn them
// into text. Keys are matched by spelling alone, so a renamed figure reads as not measured. Column
// widths are settled last, once the cells are known.
void Results::add(int round, const std::string& key, double value) {
    auto& slots = values_[key];
    if (slots.size() < static_cast<size_t>(rounds_)) slots.resize(static_cast<size_t>(rounds_), NAN);
    // A round outside 0 to rounds_ - 1 is dropped, though its key now exists with NaN slots.
    if (round >= 0 && round < rounds_) slots[static_cast<size_t>(round)] = value;
}

std::vector<double> Results::of(const std::string& key) const {
    auto found = values_.find(key);
    // An unknown key gives as many NaN values as there are rounds, so callers can pair it with
    // another key's rounds without a special case.
    if (found == values_.end()) return std::vector<double>(static_cast<size_t>(rounds_), NAN);
    return found->second;
}

bool Results::save(const std::string& path, const std::string& comment) const {
    std::ofstream out(path);
    std::istringstream lines(comment);
    // Each line of the comment gets its own "# ", which load() skips; a bare second line would be
    // read back as a key.
    for (std::string line; std::getline(lines, line);) out << "# " << line << '\n';
    for (const auto& [key, slots] : values_) {
        out << key;
        // An unmeasured round is written as "nan", which strtod() in load() reads back as NaN, so
        // later rounds keep their column.
        for (double v : slots) out << '\t' << v;
        out << '\n';
    }
    return static_cast<bool>(out);
}

bool Results::load(const std::string& path, Results* out) {
    std::ifstream in(path);
    if (!in) return false;
    // Rows are gathered first because a Results needs its number of rounds up front, and that is
    // known only after the longest row has been seen.
    std::vector<std::pair<std::string, std::vector<double>>> rows;
    size_t rounds = 0;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string key, field;
        std::getline(fields, key, '\t');
        std::vector<double> slots;
        while (std::getline(fields, field, '\t')) slots.push_back(std::strtod(field.c_str(), nullptr));
        // Rows of 3 and 5 figures give 5 rounds; the shorter row's last two stay NaN when add()
        // fills the slots.
        rounds = std::max(rounds, slots.size());
        rows.emplace_back(key, std::move(slots));
    }
    *out = Results(static_cast<int>(rounds));
    for (auto& [key, slots] : rows) {
        for (size_t r = 0; r < slots.size(); ++r) out->add(static_cast<int>(r), key, slots[r]);
    }
    return true;
}

namespace {

// Median and range of the rounds that were measured; with count 0 the three figures stay NaN,
// which is what the callers test for.
struct Spread {
    double median = NAN;
    double low = NAN;
    double high = NAN;
    int count = 0;
};

// Takes its own copy, since it removes and reorders values and the caller's rounds have to stay in
// order for perRound().
Spread spreadOf(std::vector<double> values) {
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }), values.end());
    Spread s;
    s.count = static_cast<int>(values.size());
    if (values.empty()) return s;
    std::sort(values.begin(), values.end());
    size_t mid = values.size() / 2;
    // Rounds 4, 1, 3 give 3; rounds 4, 1, 3, 2 sort to 1, 2, 3, 4 and give (2 + 3) / 2 = 2.5.
    s.median = values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
    s.low = values.front();
    s.high = values.back();
    return s;
}

// The ratio of two figures within each round.
std::vector<double> perRound(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> out(std::min(a.size(), b.size()), NAN);
    // NaN on either side gives NaN, so a round that lacks one of its two figures falls out of the
    // spread. Dividing inside a round lets slow drift of the machine, which touches both figures,
    // largely cancel.
    for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] / b[i];
    return out;
}

// CpuMicros: microseconds whose unit the column header carries.
enum class Unit { Micros, CpuMicros, Millis, Rate, Bandwidth, MiB, Plain };

// Figures are kept in base units (nanoseconds, requests per second, bytes) and converted only for
// display; 2,500 ns becomes 2.5 as Micros. Comparisons with targets use the unconverted values.
double scaled(double v, Unit unit) {
    switch (unit) {
    case Unit::Micros: return v / 1e3;
    case Unit::CpuMicros: return v / 1e3;
    case Unit::Millis: return v / 1e6;
    case Unit::Rate: return v / 1e3;
    case Unit::Bandwidth: return v / (1 << 20);
    case Unit::MiB: return v / (1 << 20);
    case Unit::Plain: return v;
    }
    return v;
}

const char* unitName(Unit unit) {
    switch (unit) {
    case Unit::Micros: return " µs";
    case Unit::CpuMicros: return "";
    case Unit::Millis: return " ms";
    case Unit::Rate: return " k/s";
    case Unit::Bandwidth: return " MiB/s";
    case Unit::MiB: return " MiB";
    case Unit::Plain: return "";
    }
    return "";
}

std::string number(double v) {
    char text[32];
    double a = std::fabs(v);
    // Keeps about three significant digits: 3.14159 prints as 3.14, 31.4159 as 31.4 and 314.159 as
    // 314. The absolute value picks the format, so a negative number is treated alike.
    snprintf(text, sizeof text, a >= 100 ? "%.0f" : a >= 10 ? "%.1f" : "%.2f", v);
    return text;
}

std::string precise(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.3f", v);
    return text;
}

// Three rounds of 2000, 2500 and 4000 ns read "2.50 µs [2.00–4.00]". With a single round the range
// would only repeat the median, so it is left off.
std::string cell(const Spread& s, Unit unit) {
    if (s.count == 0) return "—";
    std::string text = number(scaled(s.median, unit)) + unitName(unit);
    if (s.count > 1) text += " [" + number(scaled(s.low, unit)) + "–" + number(scaled(s.high, unit)) + "]";
    return text;
}

std::string cellOf(const Results& results, const std::string& key, Unit unit) {
    // An empty key means the column does not apply and leaves the cell blank, while a key without
    // figures gets the dash from cell().
    if (key.empty()) return "";
    return cell(spreadOf(results.of(key)), unit);
}

// One measured line: the library's figure beside its reference.
struct Row {
    // Rows are filled by position in printTable(), so a field added or moved in the middle shifts
    // the values of the rows that follow this order.
    std::string label;
    // Key of the library's figure in Results, not the figure itself; the same holds for the other
    // key fields.
    std::string lib;
    std::string ref;  // empty: no reference in this run
    Unit unit;
    std::string cpuLib, cpuRef, allocations;
    bool refFromBaseline = false;  // the reference is the same figure of the baseline run
    bool noRatio = false;          // the reference is shown beside the figure, not divided into it
    std::string note = "";         // in the goal column
};

// WithinRound: a ratio of two figures of each round; Figure: one figure's
// median against a target in its own unit.
enum class GoalKind { WithinRound, AgainstBaseline, NoAllocation, Figure };

struct Goal {
    std::string text;
    // Decides which of the fields below goalLine() reads: WithinRound needs num and den, Figure
    // only num, and NoAllocation only keys.
    GoalKind kind;
    // An empty den under AgainstBaseline compares num with itself in the earlier run.
    std::string num, den;           // the ratio num ÷ den (AgainstBaseline: num now ÷ den, or num, then)
    std::vector<std::string> keys;  // NoAllocation: figures whose worst round must be 0
    bool atMost;
    // In the same unconverted unit as the figure, so a target of 60 µs is written 60e3
    // nanoseconds.
    double target;
    // When not empty this text becomes the verdict, and the figures are not looked at.
    std::string unmeasurable;  // why the goal does not apply here, if it does not
    Unit unit = Unit::Plain;   // Figure: of the figure and the target
    int connections = 0;       // when set, the figures count only if that many connections were served
};

using Line = std::vector<std::string>;

// Pairs of key part and printed label. The order matters to the method-call goals, which index
// this array alongside their own array of targets.
const char* kPlacements[][2] = {{"one", "1 CPU"}, {"two", "2 CPUs"}, {"all", "unpinned"}};

// Fills just the first of the eight cells; the width calculation in printTable() knows a title by
// its empty cells 1, 2, 3 and 7.
Line section(const std::string& title) { return {"**" + title + "**", "", "", "", "", "", "", ""}; }

// Builds eight cells in the header's order. Each branch for the reference has to add exactly two,
// reference and ratio, or the CPU and allocation cells would slide into the wrong columns.
Line rowLine(const Row& row, const Results& results, const TableContext& context) {
    Line line{row.label, cellOf(results, row.lib, row.unit)};
    if (row.ref.empty()) {
        line.insert(line.end(), {"", ""});
    } else if (row.refFromBaseline) {
        if (context.baseline == nullptr) {
            line.insert(line.end(), {"(no baseline)", ""});
        } else {
            // Rounds of two separate runs have nothing in common to pair by, so the ratio here is
            // one median over the other and carries no range.
            Spread then = spreadOf(context.baseline->of(row.ref));
            Spread now = spreadOf(results.of(row.ref));
            line.push_back(cell(then, row.unit) + " before");
            line.push_back(number(now.median / then.median));
        }
    } else {
        line.push_back(cellOf(results, row.ref, row.unit));
        line.push_back(row.noRatio ? ""
                                   : cell(spreadOf(perRound(results.of(row.lib), results.of(row.ref))), Unit::Plain));
    }
    line.push_back(cellOf(results, row.cpuLib, Unit::CpuMicros));
    line.push_back(cellOf(results, row.cpuRef, Unit::CpuMicros));
    line.push_back(cellOf(results, row.allocations, Unit::Plain));
    line.push_back(row.note);
    return line;
}

// "R of N served: why" for the round that served the fewest connections of
// a count; "" when every round served them all.
std::string shortfallNote(const Results& results, int count) {
    // The reached key holds how many connections a round served and the why key a code for the
    // reason, which shortfallText() puts into words.
    std::string key = "g." + std::to_string(count) + ".";
    std::vector<double> reached = results.of(key + "reached"), why = results.of(key + "why");
    // One past the last round stands for "no shortfall found".
    size_t worst = reached.size();
    for (size_t r = 0; r < reached.size(); ++r) {
        // For a count of 1000 and rounds of 1000, 950 and 980, round 1 is picked and the note
        // starts "950 of 1000 served". Unmeasured rounds are passed over, and of equal rounds the
        // first is kept.
        if (!std::isnan(reached[r]) && reached[r] < count && (worst == reached.size() || reached[r] < reached[worst]))
            worst = r;
    }
    if (worst == reached.size()) return "";
    return number(reached[worst]) + " of " + std::to_string(count) +
           " served: " + shortfallText(static_cast<int>(why[worst]));
}

// Works in two steps: the goal's kind fills value and measured, then value is held against the
// target. A verdict already set in the first step, for a goal that does not apply or lacks a
// baseline, skips the second.
Line goalLine(const Goal& goal, const Results& results, const TableContext& context) {
    std::string measured = "—";
    std::string verdict;
    double value = NAN;
    if (!goal.unmeasurable.empty()) {
        verdict = goal.unmeasurable;
    } else if (goal.kind == GoalKind::Figure) {
        Spread s = spreadOf(results.of(goal.num));
        value = s.median;
        if (s.count > 0) measured = cell(s, goal.unit);
    } else if (goal.kind == GoalKind::WithinRound) {
        Spread s = spreadOf(perRound(results.of(goal.num), results.of(goal.den)));
        // The median of the per-round ratios, which can differ from the ratio of the two medians.
        // Rounds 10/5, 12/4 and 9/9 give ratios 2, 3 and 1 and so 2, whereas the medians 10 and 5
        // happen to agree.
        value = s.median;
        // Three decimals, so a median just past its target does not read as on it.
        if (s.count > 0)
            measured = precise(value) + (s.count > 1 ? " [" + number(s.low) + "–" + number(s.high) + "]" : "");
    } else if (goal.kind == GoalKind::AgainstBaseline) {
        if (context.baseline == nullptr) {
            verdict = "needs a baseline run (--baseline FILE)";
        } else {
            // Lets a figure be held against a different one of the earlier run, as the
            // reused-thread rates are against the plain rates.
            const std::string& then = goal.den.empty() ? goal.num : goal.den;
            value = spreadOf(results.of(goal.num)).median / spreadOf(context.baseline->of(then)).median;
            if (!std::isnan(value)) measured = precise(value);
        }
    } else {
        // Takes the largest value over the listed keys and rounds instead of a median, which would
        // hide a single round that allocated.
        double worst = NAN;
        for (const std::string& key : goal.keys) {
            for (double v : results.of(key)) {
                // The first measured value has to be let in explicitly, since a comparison with
                // NaN is false.
                if (!std::isnan(v) && (std::isnan(worst) || v > worst)) worst = v;
            }
        }
        value = worst;
        if (!std::isnan(worst)) measured = number(worst) + " (worst round)";
    }
    if (verdict.empty()) {
        // The target passes through the same conversion as the figures: 2e9 with Unit::Millis
        // reads "≤ 2000 ms". Ratios use Unit::Plain, which leaves the number as it is.
        std::string target = std::string(goal.atMost ? "≤ " : "≥ ") + number(scaled(goal.target, goal.unit)) +
                             (goal.kind == GoalKind::Figure ? unitName(goal.unit) : "");
        if (goal.kind == GoalKind::NoAllocation) target = "0";
        std::string shortfall = goal.connections > 0 ? shortfallNote(results, goal.connections) : "";
        // Checked before the value, because figures taken with fewer connections than the goal
        // names would describe an easier load, however good they look.
        if (!shortfall.empty()) {
            verdict = target + ": NOT met (" + shortfall + ")";
        } else if (std::isnan(value)) {
            // Has to come before the comparison: NaN compares false both ways and would read as a
            // goal that was missed.
            verdict = target + ": not measured";
        } else {
            // The bound itself counts as met in both directions, and value is compared unrounded,
            // whatever its printed form shows.
            bool met = goal.atMost ? value <= goal.target : value >= goal.target;
            verdict = target + ": " + (met ? "met" : "NOT met");
        }
    }
    return {"goal: " + goal.text, "", "", measured, "", "", "", verdict};
}

// The first string is part of the figure's key and the second is what the table prints, so
// rewording the second leaves saved results readable.
const char* kRequests[][2] = {{"get", "xnbGetIntField"},
                              {"set", "xnbSetIntField"},
                              {"call", "xnbCallIntMethod, two int arguments"},
                              {"object", "xnbCallObjectMethodI through XNB_HANDOFF"}};

// Array transfers; printTable() also searches the key part for "Bytes" to choose the element label
// and the target.
const char* kTransfers[][2] = {{"getBytes", "xnbGetByteArrayElements"},
                               {"setBytes", "xnbSetByteArrayElements"},
                               {"getInts", "xnbGetIntArrayElements"},
                               {"setInts", "xnbSetIntArrayElements"}};

}  // namespace

// Gathers the whole table in lines before printing anything, since the width of a column depends
// on its longest cell. The header comes first, then the measured sections, and last the goals.
void printTable(const Results& results, const TableContext& context) {
    std::vector<Line> lines;
    lines.push_back({"measurement", "library", "reference", "ratio lib÷ref", "CPU µs/req lib", "CPU µs/req ref",
                     "allocs/req", "goal"});
    // Captures lines, results and context by reference; call order is print order.
    auto add = [&](const Row& row) { lines.push_back(rowLine(row, results, context)); };

    lines.push_back(
        section("(a) one request, in-process peer thread over a socket pair; ref: raw ping-pong of "
                "the same bytes (one write each way); CPU: whole process"));
    for (auto& [id, placement] : kPlacements) {
        for (auto& [op, name] : kRequests) {
            std::string key = std::string("a.") + id + "." + op;
            // The first request on one CPU reads "a.one.get.lib.ns" and "a.one.get.raw.ns". These
            // are times, so a ratio below 1 means the library is the faster.
            add({std::string(name) + ", " + placement, key + ".lib.ns", key + ".raw.ns", Unit::Micros, key + ".lib.cpu",
                 key + ".raw.cpu", key + ".lib.allocs"});
        }
    }

    lines.push_back(
        section("(b) xnbGetIntField from N threads sharing the connection, unpinned; ref: raw "
                "single-mutex lock-step"));
    for (int n : {1, 4, 16, 32, 64}) {
        std::string key = std::to_string(n);
        // Figures are rates from here on, so a ratio above 1 is the one in the library's favour,
        // opposite to section (a).
        add({key + (n == 1 ? " thread" : " threads"), "b.lib." + key + ".rate", "b.raw." + key + ".rate", Unit::Rate,
             "b.lib." + key + ".cpu", "b.raw." + key + ".cpu", ""});
    }

    lines.push_back(section(std::string("(c) the library's requests/s (b) beside gRPC unary over a Unix socket, "
                                        "same names in, an int out") +
                            (context.grpcBuilt ? ""
                                               : " (gRPC not built: install libgrpc++-dev, "
                                                 "protobuf-compiler-grpc)")));
    for (int n : {1, 16}) {
        std::string key = std::to_string(n);
        // The library's figure is taken again from the "b." keys; just the reference belongs to
        // this section. Thread counts listed here therefore need a match in the loop above.
        add({key + (n == 1 ? " thread" : " threads"), "b.lib." + key + ".rate", "c." + key + ".rate", Unit::Rate,
             "b.lib." + key + ".cpu", "c." + key + ".cpu", ""});
    }

    lines.push_back(section(std::string("(d) against the real Java server; ref: raw C++ client, same bytes, "
                                        "minimal Java echo peer; CPU: native process") +
                            (context.javaBuilt ? "" : " (Java not built)")));
    add({"xnbGetIntField", "d.get.lib.ns", "d.get.raw.ns", Unit::Micros, "d.get.lib.cpu", "d.get.raw.cpu",
         "d.get.lib.allocs"});
    add({"xnbCallIntMethod, two int arguments", "d.call.lib.ns", "d.call.raw.ns", Unit::Micros, "d.call.lib.cpu",
         "d.call.raw.cpu", "d.call.lib.allocs"});
    for (int n : {20, 1000}) {
        std::string key = "d.batch" + std::to_string(n);
        // The figure is for the whole batch and the reference for one get, so the ratio tells how
        // many single gets a batch costs: 150 µs against 50 µs gives 3.00.
        add({std::to_string(n) + " field gets in one pelo::Batch, per batch; ref: one xnbGetIntField after each batch",
             key + ".lib.ns", key + ".ref.ns", Unit::Micros, key + ".lib.cpu", "", key + ".lib.allocs"});
        add({std::to_string(n) + " field gets in one pelo::Batch: library bytes held per queued request",
             key + ".bytes", "", Unit::Plain, "", "", ""});
    }

    lines.push_back(
        section("(e) Java→native: invokeRegistered from N Java threads, a registered native add; "
                "ref: the baseline run"));
    for (int n : {1, 16, 64}) {
        std::string key = "e." + std::to_string(n) + ".rate";
        // Both keys are the same; the final true makes rowLine() fetch the reference from the
        // baseline run instead of this one.
        add({std::to_string(n) + " in flight", key, key, Unit::Rate, "", "", "", true});
    }
    for (int n : {1, 16, 64}) {
        std::string key = "e.reuse." + std::to_string(n) + ".rate";
        // The baseline flag stays off, so the reference is this run's own rate without reuse,
        // paired round by round.
        add({std::to_string(n) + " in flight, PELO_INVOCATION_THREADS=reuse", key, "e." + std::to_string(n) + ".rate",
             Unit::Rate, "", "", ""});
    }

    lines.push_back(
        section("(f) array runs both ways against the Java server; ref: raw transfer of the same "
                "bytes to the Java echo peer, then to a C++ peer thread"));
    for (auto& [op, name] : kTransfers) {
        std::string key = std::string("f.") + op;
        // An int takes 4 bytes, so 64 MiB is 16 Mi ints. A size not divisible by 4 is given in Ki
        // ints to stay whole: 2 MiB is 2 × 256 = 512 Ki ints.
        std::string what = std::string(op).find("Bytes") != std::string::npos
                               ? " " + std::to_string(context.arrayMiB) + " MiB"
                           : context.arrayMiB % 4 == 0 ? " " + std::to_string(context.arrayMiB / 4) + " Mi ints"
                                                       : " " + std::to_string(context.arrayMiB * 256) + " Ki ints";
        add({std::string(name) + what + ", ref Java echo", key + ".lib", key + ".echo", Unit::Bandwidth, "", "", ""});
        add({std::string(name) + what + ", ref C++ peer", key + ".lib", key + ".socket", Unit::Bandwidth, "", "", ""});
    }

    std::string peersNote = context.javaPeersBuilt ? "" : " (Java not built)";
    lines.push_back(
        section("(g) one real server, fresh for each count, holding N raw connections; each figure "
                "taken with the others idle, the server's from /proc and a probe object called "
                "through one connection more" +
                peersNote));
    // The rows for each count share the prefix "g.N.", so one count can go unmeasured without
    // touching the others.
    for (int n : kConnectionCounts) {
        std::string key = "g." + std::to_string(n) + ".";
        std::string count = std::to_string(n) + (n == 1 ? " connection" : " connections");
        add({count + ": served, each answered once", key + "reached", "", Unit::Plain, "", "", "", false, false,
             shortfallNote(results, n)});
        // The last true is noRatio: the idle server's thread count stands beside the figure for
        // comparison by eye, without a quotient.
        add({count + ": JVM threads; ref: idle server", key + "threads", key + "idle.threads", Unit::Plain, "", "", "",
             false, true});
        add({count + ": the server's own threads (native-bridge-*); ref: idle server", key + "own.threads",
             key + "idle.own.threads", Unit::Plain, "", "", "", false, true});
        add({count + ": server RSS above the idle server", key + "rss", "", Unit::MiB, "", "", ""});
        add({count + ": server heap above the idle server, after a full GC", key + "heap", "", Unit::MiB, "", "", ""});
        add({count + ": server descriptors per connection", key + "fds", "", Unit::Plain, "", "", ""});
        add({count + ": connect all, until each has had an answer", key + "connect.ns", "", Unit::Millis, "", "", ""});
        // The reference is the same figure with 1 connection, so the row for a count of 1 compares
        // the figure with itself and gives 1.00.
        add({count + ": field get on one, others idle; ref: 1 connection", key + "get.ns", "g.1.get.ns", Unit::Micros,
             "", "", ""});
        add({count + ": method call on one, others idle; ref: 1 connection", key + "call.ns", "g.1.call.ns",
             Unit::Micros, "", "", ""});
        // Measured against the run with 100 connections, so the ratio shows whether throughput
        // holds as connections are added.
        add({count + ": all busy, field gets, one in flight each, 4 client threads on epoll; ref: 100 connections",
             key + "busy.rate", "g.100.busy.rate", Unit::Rate, "", "", ""});
        std::vector<double> left = results.of(key + "close.left");
        // One round with connections left over is enough for the note, since its closing time then
        // shows the wait running out. NaN is not above 0, so unmeasured rounds do not raise it.
        bool allClosed = std::none_of(left.begin(), left.end(), [](double v) { return v > 0; });
        add({count + ": close all, until the server holds none", key + "close.ns", "", Unit::Millis, "", "", "", false,
             false, allClosed ? "" : "some still open when the wait ran out"});
    }

    lines.push_back(
        section("(h) xnbCallIntMethod, two int arguments, on the real server, the JVM pinned with the "
                "client; ref: raw C++ clients of the minimal Java echo peer in the same JVM, same bytes, "
                "one connection each; CPU: native process" +
                peersNote));
    for (auto& [id, placement] : kPlacements) {
        std::string key = std::string("h.") + id + ".";
        add({std::string("one call, ") + placement, key + "call.lib.ns", key + "call.raw.ns", Unit::Micros,
             key + "call.lib.cpu", key + "call.raw.cpu", key + "call.lib.allocs"});
        add({std::string("16 threads, ") + placement, key + "16.lib.rate", key + "16.raw.rate", Unit::Rate,
             key + "16.lib.cpu", key + "16.raw.cpu", ""});
        // The reference column holds a part of the figure beside it, so the ratio is total over
        // JVM share: 60 µs in all with 40 µs in the JVM gives 1.50.
        add({std::string("one call, CPU of the native process and the JVM together (JVM part as ref), ") + placement,
             key + "call.both.cpu", key + "call.jvm.cpu", Unit::Micros, "", "", ""});
    }

    std::vector<Goal> goals;
    std::string unpinnedNote;
    double unpinnedTarget = 0.8;
    // The unpinned goal depends on the machine: below 2 usable CPUs it does not apply, with 2 or 3
    // the ratio may reach 1.1, and from 4 on it has to be 0.8 or less.
    if (context.usableCpus < 2) {
        unpinnedNote = "n/a: one usable CPU";
    } else if (context.usableCpus < 4) {
        unpinnedTarget = 1.1;  // on fewer than 4 CPUs the 2-CPU goal stands
    }
    // Goals are filled by position like rows: text, kind, num, den, keys, atMost, target,
    // unmeasurable. True with 1.3 means the library may take up to 1.3 times the raw client's
    // time.
    goals.push_back({"one xnbGetIntField, 1 CPU ÷ raw",
                     GoalKind::WithinRound,
                     "a.one.get.lib.ns",
                     "a.one.get.raw.ns",
                     {},
                     true,
                     1.3,
                     ""});
    goals.push_back({"one xnbGetIntField, 2 CPUs ÷ raw",
                     GoalKind::WithinRound,
                     "a.two.get.lib.ns",
                     "a.two.get.raw.ns",
                     {},
                     true,
                     1.1,
                     ""});
    goals.push_back({"one xnbGetIntField, unpinned ÷ blocking raw (" + std::to_string(context.usableCpus) + " CPUs)",
                     GoalKind::WithinRound,
                     "a.all.get.lib.ns",
                     "a.all.get.raw.ns",
                     {},
                     true,
                     unpinnedTarget,
                     unpinnedNote});
    for (auto& [id, placement] : kPlacements) {
        std::string key = std::string("a.") + id + ".";
        // Both keys are library figures of the same placement, so this bounds what arguments add
        // to a request and not the distance to the raw client.
        goals.push_back({std::string("two-argument int call ÷ field get, ") + placement,
                         GoalKind::WithinRound,
                         key + "call.lib.ns",
                         key + "get.lib.ns",
                         {},
                         true,
                         1.1,
                         ""});
        goals.push_back({std::string("object call through the hand-off ÷ field get, ") + placement,
                         GoalKind::WithinRound,
                         key + "object.lib.ns",
                         key + "get.lib.ns",
                         {},
                         true,
                         1.1,
                         ""});
    }
    // Kept empty when the figures can exist; goalLine() treats any other text as the verdict.
    std::string grpcNote = context.grpcBuilt ? "" : "n/a: gRPC not built";
    // atMost is false for rates: the goal is met from twice the reference upwards.
    goals.push_back({"16 threads ÷ gRPC 16 threads, requests/s",
                     GoalKind::WithinRound,
                     "b.lib.16.rate",
                     "c.16.rate",
                     {},
                     false,
                     2.0,
                     grpcNote});
    // Both sides come from section (b); the bound of 1.0 asks that four times the threads bring no
    // loss, not that they bring a gain.
    goals.push_back({"64 threads ÷ 16 threads, requests/s (no drop)",
                     GoalKind::WithinRound,
                     "b.lib.64.rate",
                     "b.lib.16.rate",
                     {},
                     false,
                     1.0,
                     ""});
    std::string javaNote = context.javaBuilt ? "" : "n/a: Java not built";
    goals.push_back({"real Java server field get ÷ raw client against the Java echo",
                     GoalKind::WithinRound,
                     "d.get.lib.ns",
                     "d.get.raw.ns",
                     {},
                     true,
                     1.0,
                     javaNote});
    goals.push_back({"20 field gets in one batch ÷ one field get",
                     GoalKind::WithinRound,
                     "d.batch20.lib.ns",
                     "d.batch20.ref.ns",
                     {},
                     true,
                     3.0,
                     javaNote});
    // With one get at 50 µs, a batch of 1,000 has to finish within 60 × 50 µs = 3 ms.
    goals.push_back({"1,000 field gets in one batch ÷ one field get",
                     GoalKind::WithinRound,
                     "d.batch1000.lib.ns",
                     "d.batch1000.ref.ns",
                     {},
                     true,
                     60.0,
                     javaNote});
    // A Figure goal leaves den and keys empty and gives its unit last; Unit::Plain prints the
    // target as "≤ 192".
    goals.push_back({"library bytes held per queued request (documented bound 192)",
                     GoalKind::Figure,
                     "d.batch1000.bytes",
                     "",
                     {},
                     true,
                     192.0,
                     javaNote,
                     Unit::Plain});
    for (int n : {16, 64}) {
        // With den empty, goalLine() looks up the same key in the baseline, so the rate now has to
        // be at least twice the rate then.
        goals.push_back({"Java→native, " + std::to_string(n) + " in flight ÷ baseline",
                         GoalKind::AgainstBaseline,
                         "e." + std::to_string(n) + ".rate",
                         "",
                         {},
                         false,
                         2.0,
                         javaNote});
        // den names the plain rate, so reused threads are held to the same earlier figure as the
        // goal before.
        goals.push_back({"Java→native, reused threads, " + std::to_string(n) + " in flight ÷ baseline",
                         GoalKind::AgainstBaseline,
                         "e.reuse." + std::to_string(n) + ".rate",
                         "e." + std::to_string(n) + ".rate",
                         {},
                         false,
                         2.0,
                         javaNote});
    }
    for (auto& [op, name] : kTransfers) {
        bool bytes = std::string(op).find("Bytes") != std::string::npos;
        std::string key = std::string("f.") + op;
        // Held against the Java echo only; the C++ peer's figure appears in section (f) without a
        // goal.
        goals.push_back({std::string(name) + " ÷ raw to the Java echo",
                         GoalKind::WithinRound,
                         key + ".lib",
                         key + ".echo",
                         {},
                         false,
                         bytes ? 0.8 : 0.6,
                         javaNote});
    }
    for (auto& [op, name] : kRequests) {
        if (std::string(op) == "object") continue;  // a returned name is not a scalar result
        std::vector<std::string> keys;
        // One goal per request covers the three placements, so an allocation in any one of them
        // fails it.
        for (auto& [id, placement] : kPlacements) keys.push_back(std::string("a.") + id + "." + op + ".lib.allocs");
        goals.push_back({std::string("no allocation: ") + name, GoalKind::NoAllocation, "", "", keys, true, 0, ""});
    }
    // A limit of 1.0 on now ÷ then: CPU per request may fall or stay level but not rise against
    // the baseline.
    for (auto& [id, placement] : kPlacements) {
        goals.push_back({std::string("CPU per xnbGetIntField, ") + placement + " ÷ baseline",
                         GoalKind::AgainstBaseline,
                         std::string("a.") + id + ".get.lib.cpu",
                         "",
                         {},
                         true,
                         1.0,
                         ""});
    }
    std::string peersGoalNote = context.javaPeersBuilt ? "" : "n/a: Java not built";
    // In the order of kPlacements: 1.5 for one CPU, 0.6 for two, 0.6 unpinned. Reordering either
    // array alone would attach targets to the wrong placement.
    const double callTargets[] = {1.5, 0.6, 0.6};
    for (size_t p = 0; p < 3; ++p) {
        std::string key = std::string("h.") + kPlacements[p][0] + ".";
        goals.push_back({std::string("one method call ÷ raw to the Java echo, ") + kPlacements[p][1],
                         GoalKind::WithinRound,
                         key + "call.lib.ns",
                         key + "call.raw.ns",
                         {},
                         true,
                         callTargets[p],
                         peersGoalNote});
        // Index 2 is the unpinned placement, the one for which total CPU has a target; 60e3 ns
        // prints as "≤ 60.0 µs".
        if (p == 2) {
            goals.push_back({std::string("CPU per method call, native + JVM, ") + kPlacements[p][1],
                             GoalKind::Figure,
                             key + "call.both.cpu",
                             "",
                             {},
                             true,
                             60e3,
                             peersGoalNote,
                             Unit::Micros});
        }
        // The rate goal below is set for two CPUs and unpinned, not for one CPU.
        if (p == 0) continue;
        // An absolute rate and not a ratio: 120e3 requests per second, shown as "≥ 120 k/s".
        goals.push_back({std::string("method calls from 16 threads, ") + kPlacements[p][1],
                         GoalKind::Figure,
                         key + "16.lib.rate",
                         "",
                         {},
                         false,
                         120e3,
                         peersGoalNote,
                         Unit::Rate});
    }
    // Takes the last entry of kConnectionCounts, so the array has to end with its largest count
    // for the goals below to cover the heaviest case.
    const int most = kConnectionCounts[std::size(kConnectionCounts) - 1];
    const std::string idle = std::to_string(most) + " idle connections: ";
    // Key prefix of that count. The goals built on it also pass most as connections, so a round
    // that served fewer turns the verdict to "NOT met" whatever the figure says.
    const std::string at = "g." + std::to_string(most) + ".";
    // While every connection is idle no worker is busy.
    goals.push_back({idle + "server threads ≤ 2×CPUs + busy workers (0) + 8",
                     GoalKind::Figure,
                     at + "own.threads",
                     "",
                     {},
                     true,
                     2.0 * context.usableCpus + 8,
                     peersGoalNote,
                     Unit::Plain,
                     most});
    // The limit is in bytes, 256 × 2^20, to match the stored figure; Unit::MiB turns both back
    // into 256 for the table.
    goals.push_back({idle + "server heap above the idle server",
                     GoalKind::Figure,
                     at + "heap",
                     "",
                     {},
                     true,
                     256.0 * (1 << 20),
                     peersGoalNote,
                     Unit::MiB,
                     most});
    goals.push_back({idle + "server RSS above the idle server",
                     GoalKind::Figure,
                     at + "rss",
                     "",
                     {},
                     true,
                     256.0 * (1 << 20),
                     peersGoalNote,
                     Unit::MiB,
                     most});
    // One descriptor each; the server's own few may come and go meanwhile.
    goals.push_back({idle + "server descriptors per connection = 1 (within 1%)",
                     GoalKind::Figure,
                     at + "fds",
                     "",
                     {},
                     true,
                     1.01,
                     peersGoalNote,
                     Unit::Plain,
                     most});
    // Both figures come from the same round, so up to 1.3 allows a field get 30% more time than
    // with a single connection.
    goals.push_back({idle + "field get on one ÷ 1 connection",
                     GoalKind::WithinRound,
                     at + "get.ns",
                     "g.1.get.ns",
                     {},
                     true,
                     1.3,
                     peersGoalNote,
                     Unit::Plain,
                     most});
    goals.push_back({idle + "method call on one ÷ 1 connection",
                     GoalKind::WithinRound,
                     at + "call.ns",
                     "g.1.call.ns",
                     {},
                     true,
                     1.3,
                     peersGoalNote,
                     Unit::Plain,
                     most});
    // The count goes in as connections too, so each of these two goals is judged by the shortfall
    // of its own count.
    for (int n : {1000, most}) {
        goals.push_back({std::to_string(n) + " connections all busy ÷ 100 all busy, requests/s",
                         GoalKind::WithinRound,
                         "g." + std::to_string(n) + ".busy.rate",
                         "g.100.busy.rate",
                         {},
                         false,
                         1.0,
                         peersGoalNote,
                         Unit::Plain,
                         n});
    }
    // The target is 2e9 ns, printed as "≤ 2000 ms".
    goals.push_back({"closing " + std::to_string(most) + " connections, until the server holds none",
                     GoalKind::Figure,
                     at + "close.ns",
                     "",
                     {},
                     true,
                     2e9,
                     peersGoalNote,
                     Unit::Millis,
                     most});
    lines.push_back(section("Goals: the measured ratio (median [spread] over rounds, or now ÷ baseline medians)"));
    for (const Goal& goal : goals) lines.push_back(goalLine(goal, results, context));

    // Pad the columns so the table also reads in a terminal.
    auto width = [](const std::string& s) {
        size_t n = 0;
        // Counts UTF-8 characters, not bytes, by skipping continuation bytes (10xxxxxx). "µs" is 3
        // bytes but 2 wide; counting bytes would leave rows with µ, ÷ or – padded too little.
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    std::vector<size_t> widths(lines[0].size(), 0);
    for (const Line& line : lines) {
        // A long title in the first column would otherwise stretch that column for every row.
        // Measured rows and goals have at least a dash in one of these cells, so they are kept.
        if (line[1].empty() && line[2].empty() && line[3].empty() && line[7].empty()) continue;  // section titles
        for (size_t i = 0; i < line.size(); ++i) widths[i] = std::max(widths[i], width(line[i]));
    }
    auto print = [&](const Line& line) {
        std::string out = "|";
        for (size_t i = 0; i < line.size(); ++i) {
            // Titles were left out of the widths and can be longer than their column; the test
            // keeps the unsigned subtraction from wrapping round to a huge padding.
            out += " " + line[i] + std::string(widths[i] > width(line[i]) ? widths[i] - width(line[i]) : 0, ' ') + " |";
        }
        puts(out.c_str());
    };
    print(lines[0]);
    Line rule;
    for (size_t w : widths) rule.push_back(std::string(w, '-'));
    // Markdown needs this row of dashes straight after the header to take the lines for a table;
    // going through print() gives it the same column edges.
    print(rule);
    for (size_t i = 1; i < lines.size(); ++i) print(lines[i]);
}

}  // namespace bench
