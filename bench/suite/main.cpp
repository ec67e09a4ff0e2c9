// main.cpp: the benchmark suite's driver: runs every group in child processes, round after round, and prints the table.
//
// Each group runs in a fresh process, so a CPU placement is set before the
// library starts any thread and no group inherits another's state.  The
// groups of one round run one after the other; ratios are taken between
// figures of the same round.
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "groups.h"
#include "measure.h"
#include "processes.h"
#include "table.h"

#ifndef PELO_BENCH_GRPC
// A build may define this as the path of the gRPC program; runRound starts it as the child's
// command. While it is empty, section c is skipped without counting as a problem, and the table is
// told through grpcBuilt.
#define PELO_BENCH_GRPC ""
#endif

namespace {

using bench::failure;

// The CPU placements of sections a and h, by figure prefix.
const char* const kPlacementIds[] = {"one", "two", "all"};

// The driver's settings as parse leaves them. runGroup passes the four numeric ones that matter to
// a child on its command line, so these defaults apply there and not those of GroupOptions: a
// figure takes 250 ms here, not 200.
struct Options {
    int rounds = 7;
    int durationMs = 250;
    int reps = 2;
    int arrayMiB = 64;
    // Empty means that run() picks the last two usable CPUs.
    std::vector<int> cpus;  // the pinned placements' CPUs
    std::set<char> sections = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    std::string baseline;
    std::string save;
    std::string label;
};

// The defaults quoted here are written by hand and have to change together with those in Options
// and the presets in parse.
const char* kUsage =
    "usage: pelo_bench [--quick | --smoke] [--rounds N] [--ms N] [--reps N] [--array-mib N]\n"
    "                  [--cpus A,B] [--only SECTIONS] [--baseline FILE] [--save FILE] [--label TEXT]\n"
    "  --quick        3 rounds of 50 ms, one transfer per array figure\n"
    "  --smoke        1 round of 5 ms with 1 MiB arrays: shows that every figure can be taken\n"
    "  --rounds N     rounds, interleaved (default 7)\n"
    "  --ms N         measured time of each figure (default 250)\n"
    "  --reps N       measured transfers per array figure (default 2)\n"
    "  --array-mib N  size of the array runs (default 64)\n"
    "  --cpus A,B     the CPUs of the pinned placements (default: the last two usable)\n"
    "  --only S       the sections to run, letters of abcdefgh (default all): a requests beside an\n"
    "                 in-process peer, b threads, c gRPC, d the Java server, e Java→native calls, f arrays,\n"
    "                 g one server holding 1 to 10,000 connections (fresh servers, about 15 s a round),\n"
    "                 h method calls with the JVM pinned beside the client\n"
    "  --baseline F   figures saved by an earlier run (--save): the goals set against today's figures\n"
    "  --save F       save this run's figures\n";

// Reads a comma-separated list: for "4,5", strtol stops at the comma, the loop steps over it and
// reads 5. An empty text gives an empty list. The break is what ends the loop when strtol consumes
// nothing, since p would otherwise stay where it is.
std::vector<int> numberList(const char* text) {
    std::vector<int> out;
    for (const char* p = text; *p != '\0';) {
        char* end = nullptr;
        out.push_back(static_cast<int>(std::strtol(p, &end, 10)));
        if (end == p) break;
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

// Parses the driver's arguments; false on a mistake.
bool parse(int argc, char** argv, Options* o) {
    // Arguments apply from left to right, so a preset overwrites what came before it: "--ms 100
    // --quick" measures 50 ms, "--quick --ms 100" measures 100 ms.
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        // Consumes the following argument by advancing i, which it captures by reference. With no
        // argument left it gives -1, and atoi gives 0 for text that is no number; the range check
        // at the end of parse rejects both.
        auto number = [&] { return value ? std::atoi(argv[++i]) : -1; };
        if (a == "--quick") {
            o->rounds = 3;
            o->durationMs = 50;
            o->reps = 1;
        } else if (a == "--smoke") {
            o->rounds = 1;
            o->durationMs = 5;
            o->reps = 1;
            o->arrayMiB = 1;
        } else if (a == "--rounds") {
            o->rounds = number();
        } else if (a == "--ms") {
            o->durationMs = number();
        } else if (a == "--reps") {
            o->reps = number();
        } else if (a == "--array-mib") {
            o->arrayMiB = number();
        } else if (a == "--cpus" && value) {
            o->cpus = numberList(argv[++i]);
        } else if (a == "--only" && value) {
            // Each character of the value becomes one entry, so "a,d" works like "ad": the comma
            // matches no section.
            o->sections = std::set<char>(value, value + strlen(value));
            ++i;
        } else if (a == "--baseline" && value) {
            o->baseline = argv[++i];
        } else if (a == "--save" && value) {
            o->save = argv[++i];
        } else if (a == "--label" && value) {
            o->label = argv[++i];
        } else {
            return false;
        }
    }
    // The one range check for all numbers, whichever option or preset set them. Array runs have to
    // stay below 512 MiB.
    return o->rounds > 0 && o->durationMs > 0 && o->reps > 0 && o->arrayMiB > 0 && o->arrayMiB < 512;
}

// The child's side of Suite::runGroup: the flag names here have to match those it builds.
// Arguments are read in pairs of flag and value, starting with "--child" and the group, and
// unknown flags are passed over. The result of the group becomes the exit status.
int childMain(int argc, char** argv) {
    bench::GroupOptions g;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        const char* v = argv[i + 1];
        if (a == "--child") g.group = v;
        if (a == "--ms") g.durationMs = std::atoi(v);
        if (a == "--round") g.round = std::atoi(v);
        if (a == "--reps") g.reps = std::atoi(v);
        if (a == "--array-mib") g.arrayMiB = std::atoi(v);
        if (a == "--server") g.serverPath = v;
        if (a == "--echo") g.echoPath = v;
    }
    return bench::runGroup(g);
}

// The path that group children are started from, so they run the same binary as the driver.
// readlink does not terminate its result, hence the byte kept free for the '\0'. If the link
// cannot be read, the link's own name is used instead.
std::string selfPath() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "/proc/self/exe";
    path[n] = '\0';
    return path;
}

// Holds one whole run. run() settles the CPU sets, starts and warms up the Java peers, then calls
// runRound for each round; the figures gather in results_ and failures in problems_, and both are
// printed at the end. The placements and peers have to be set up before the first child starts,
// because placement() and callsPeers() only read what run() has stored.
class Suite {
public:
    // results_ is sized by the round count; runChild later adds figures under a round number
    // starting from 0.
    explicit Suite(const Options& o) : o_(o), results_(o.rounds) {}

    int run();

private:
    bool wants(char section) const { return o_.sections.count(section) != 0; }
    // Runs one group child; its figures go in under prefix (none when round < 0).
    void runChild(const std::string& prefix, std::vector<std::string> argv, const cpu_set_t* cpus, int round);
    // A group child that works on the Java peers of javaDirectory (the
    // unpinned peers when empty).
    void runGroup(const std::string& prefix, const std::string& group, const cpu_set_t* cpus, int round,
                  const std::string& javaDirectory = "");
    // Runs the wanted sections once, one child after the other, so that children do not compete
    // with each other for CPUs.
    void runRound(int round);
    // Starts the Java peers of the pinned placements.
    void startPinnedJava();
    // The CPUs of placement p (0: 1 CPU, 1: 2 CPUs, 2: unpinned: null).
    const cpu_set_t* placement(int p) const { return p == 0 ? &one_ : p == 1 ? &two_ : nullptr; }
    // The Java peers section h runs against on placement p; "" when none are up.
    std::string callsPeers(int p) const {
        if (p < 2) return pinnedJava_[p].directory;
        return javaUp_ ? java_.directory : "";
    }

    Options o_;
    bench::Results results_;
    // One line per thing that could not be measured. Entries do not stop the run, but a single one
    // makes the exit status 1.
    std::vector<std::string> problems_;
    std::string self_ = selfPath();
    bench::JavaPeers java_;
    // True once the unpinned peers have started. Sections d, e and f, and the unpinned part of h,
    // depend on it.
    bool javaUp_ = false;
    // Section h pins the JVM with its client: peers of their own per pinned
    // placement, up when their directory is not empty.
    bench::JavaPeers pinnedJava_[2];
    // The CPU sets of placements 0 and 1. placement() hands out pointers to them, so run() fills
    // them before any child or pinned peer starts.
    cpu_set_t one_{}, two_{};
    int usable_ = 1;
    // False when the pinned CPUs come down to a single one; placement 1 is then left out of
    // sections a and h.
    bool haveTwo_ = false;
};

// A failure on one placement leaves the other usable. A placement that is skipped keeps an empty
// directory, which is how callsPeers() tells the later steps to leave it out.
void Suite::startPinnedJava() {
    for (int p = 0; p < 2; ++p) {
        if (p == 1 && !haveTwo_) continue;
        if (!bench::startJavaPeers(placement(p), &pinnedJava_[p])) {
            problems_.push_back(std::string("the Java peers on ") + (p == 0 ? "1 CPU" : "2 CPUs") +
                                " did not start: their section h rows not measured");
        }
    }
}

// Starts the child, collects its figures and files them under prefix plus the child's own key: the
// gRPC child's "16.rate" becomes "c.16.rate".
void Suite::runChild(const std::string& prefix, std::vector<std::string> argv, const cpu_set_t* cpus, int round) {
    bench::Child child;
    std::map<std::string, double> figures;
    // Generous: a timeout only catches a hang, it measures nothing.
    int timeoutMs = 120000 + 100 * o_.durationMs;
    // collect runs only if the child started. A child that fails later may already have delivered
    // some figures; these are counted in the problem line and still added below.
    bool ok = bench::startChild(argv, cpus, false, &child) && bench::collect(&child, timeoutMs, &figures);
    if (!ok) {
        problems_.push_back("round " + std::to_string(round + 1) + ": " + prefix + " did not complete (" +
                            std::to_string(figures.size()) + " figures taken)");
    }
    // Warm-up passes use round -1: their figures are dropped here, but a failure has already been
    // recorded above, as "round 0".
    if (round < 0) return;
    for (const auto& [key, value] : figures) results_.add(round, prefix + key, value);
}

// Builds the command line that childMain reads. "--child" has to come directly after the program,
// since main looks for it only as the first argument. A warm-up's round of -1 is passed on as 0,
// while runChild still gets the -1 that makes it drop the figures.
void Suite::runGroup(const std::string& prefix, const std::string& group, const cpu_set_t* cpus, int round,
                     const std::string& javaDirectory) {
    const std::string& peers = javaDirectory.empty() ? java_.directory : javaDirectory;
    runChild(prefix,
             {self_, "--child", group, "--ms", std::to_string(o_.durationMs), "--round",
              std::to_string(round < 0 ? 0 : round), "--reps", std::to_string(o_.reps), "--array-mib",
              std::to_string(o_.arrayMiB), "--server", peers + "/server", "--echo", peers + "/echo"},
             cpus, round);
}

void Suite::runRound(int round) {
    fprintf(stderr, "round %d of %d:", round + 1, o_.rounds);
    if (wants('a')) {
        for (int i = 0; i < 3; ++i) {
            // Round 0 takes the placements in the order 0, 1, 2, round 1 in the order 1, 2, 0, so
            // drift within a round does not always hit the same one.
            int p = (round + i) % 3;  // a different placement goes first each round
            if (p == 1 && !haveTwo_) continue;
            fprintf(stderr, " a/%s", kPlacementIds[p]);
            runGroup(std::string("a.") + kPlacementIds[p] + ".", "exchange", placement(p), round);
        }
    }
    if (wants('b')) {
        fprintf(stderr, " b");
        runGroup("b.", "threads", nullptr, round);
    }
    if (wants('c') && !std::string(PELO_BENCH_GRPC).empty()) {
        fprintf(stderr, " c");
        runChild("c.", {PELO_BENCH_GRPC, "--ms", std::to_string(o_.durationMs), "--threads", "1,16"}, nullptr, round);
    }
    if (javaUp_) {
        // Groups that share the unpinned peers. Section e has two entries, and their different
        // prefixes keep the figures of the two groups apart in results_.
        const struct {
            char section;
            const char* prefix;
            const char* group;
        } javaGroups[] = {{'d', "d.", "java"},
                          {'e', "e.", "invocations"},
                          {'e', "e.reuse.", "invocations-reuse"},
                          {'f', "f.", "arrays"}};
        for (const auto& g : javaGroups) {
            if (!wants(g.section)) continue;
            fprintf(stderr, " %s", g.group);
            runGroup(g.prefix, g.group, nullptr, round);
        }
    }
    // Asks whether the peers are built, not whether java_ is up, so this section can run even if
    // the shared peers were not started.
    if (wants('g') && bench::javaPeersBuilt()) {
        // Its servers are its own: one fresh server per connection count.
        fprintf(stderr, " g");
        runGroup("g.", "connections", nullptr, round);
    }
    if (wants('h')) {
        for (int i = 0; i < 3; ++i) {
            int p = (round + i) % 3;  // a different placement goes first each round
            // Skips a placement without peers, whether they failed to start or there is no second
            // CPU. The client gets the same placement as the peers it talks to.
            if (callsPeers(p).empty()) continue;
            fprintf(stderr, " h/%s", kPlacementIds[p]);
            runGroup(std::string("h.") + kPlacementIds[p] + ".", "calls", placement(p), round, callsPeers(p));
        }
    }
    fprintf(stderr, "\n");
}

// Returns 0 when everything was measured, 1 after any problem or if the figures cannot be saved,
// and 2 if the baseline cannot be read. The start time is taken first, so the duration printed at
// the end includes starting and warming up the peers.
int Suite::run() {
    int64_t start = bench::nowNs();
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    // Only CPUs this process may run on count as usable, which can be fewer than the machine has.
    sched_getaffinity(0, sizeof allowed, &allowed);
    usable_ = CPU_COUNT(&allowed);
    std::vector<int> usableCpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &allowed)) usableCpus.push_back(c);
    }
    std::vector<int> pinned = o_.cpus;
    if (pinned.empty())
        pinned.assign(usableCpus.size() >= 2 ? usableCpus.end() - 2 : usableCpus.begin(), usableCpus.end());
    CPU_ZERO(&one_);
    CPU_ZERO(&two_);
    // The one-CPU placement is the first pinned CPU and the two-CPU placement adds the second:
    // with CPUs 0 to 3 usable and no --cpus, they are {2} and {2,3}. Entries after the second are
    // ignored.
    CPU_SET(pinned[0], &one_);
    for (size_t i = 0; i < pinned.size() && i < 2; ++i) CPU_SET(pinned[i], &two_);
    // Counts the set, not the list: "--cpus 3,3" gives a set of one CPU, so the two-CPU placement
    // is left out.
    haveTwo_ = CPU_COUNT(&two_) == 2;

    bench::Results baseline;
    // Loaded before anything is measured, so an unreadable file ends the run at once and not after
    // all rounds.
    if (!o_.baseline.empty() && !bench::Results::load(o_.baseline, &baseline)) {
        failure("cannot read the baseline %s", o_.baseline.c_str());
        return 2;
    }
    // Section h is included because its unpinned placement uses these shared peers too.
    if (wants('d') || wants('e') || wants('f') || wants('h')) {
        javaUp_ = bench::startJavaPeers(nullptr, &java_);
        if (javaUp_) {
            // The JVM compiles what it runs often: one unmeasured pass first.
            fprintf(stderr, "warming up the Java peers\n");
            // All four groups run, even if only one of their sections is wanted. The prefix is
            // empty because the figures are dropped.
            for (const char* group : {"java", "invocations", "invocations-reuse", "arrays"}) {
                runGroup("", group, nullptr, -1);
            }
        } else if (bench::javaPeersBuilt()) {
            problems_.push_back("the Java peers did not start: sections d, e, f and h (unpinned) not measured");
        }
    }
    if (wants('h') && bench::javaPeersBuilt()) {
        startPinnedJava();
        // Each set of peers is a JVM of its own and needs its own warm-up, with the client placed
        // as in the measured rounds. Placement 2 warms up the shared peers, which the groups above
        // did not exercise with "calls".
        for (int p = 0; p < 3; ++p) {
            if (!callsPeers(p).empty()) runGroup("", "calls", placement(p), -1, callsPeers(p));
        }
    }
    // Going through all sections once per round, not all rounds per section, puts figures that are
    // compared close together in time.
    for (int round = 0; round < o_.rounds; ++round) runRound(round);
    if (javaUp_) bench::stopJavaPeers(&java_);
    for (bench::JavaPeers& peers : pinnedJava_) {
        if (!peers.directory.empty()) bench::stopJavaPeers(&peers);
    }

    printf("peloNativeBridge benchmarks%s%s\n", o_.label.empty() ? "" : ": ", o_.label.c_str());
    printf(
        "%d rounds, %d ms per figure, %d MiB array runs (%d transfers each), rounds interleaved; cells: median "
        "[min–max] over rounds; ratios taken within each round.\n",
        o_.rounds, o_.durationMs, o_.arrayMiB, o_.reps);
    printf("%d CPUs usable; 1 CPU: CPU %d; 2 CPUs: CPUs %d,%d; unpinned: all usable.\n", usable_, pinned[0], pinned[0],
           pinned.size() > 1 ? pinned[1] : pinned[0]);
    if (!o_.baseline.empty()) printf("Baseline (\"before\"): %s\n", o_.baseline.c_str());
    printf("\n");
    bench::TableContext context;
    context.usableCpus = usable_;
    context.grpcBuilt = !std::string(PELO_BENCH_GRPC).empty();
    context.javaBuilt = javaUp_;
    context.javaPeersBuilt = bench::javaPeersBuilt();
    context.arrayMiB = o_.arrayMiB;
    context.baseline = o_.baseline.empty() ? nullptr : &baseline;
    bench::printTable(results_, context);
    for (const std::string& problem : problems_) printf("\nproblem: %s", problem.c_str());
    // Problem lines begin with a line break and do not end with one, so the last of them needs an
    // extra break here to leave a blank line before the duration.
    printf("\n%sTook %.0f s.\n", problems_.empty() ? "" : "\n", static_cast<double>(bench::nowNs() - start) / 1e9);
    // Saving happens even after problems, with whatever figures were gathered; the exit status
    // still reports the problems.
    if (!o_.save.empty() && !results_.save(o_.save, "pelo_bench figures" + (o_.label.empty() ? "" : ": " + o_.label))) {
        failure("cannot write %s", o_.save.c_str());
        return 1;
    }
    return problems_.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before parse, which knows nothing of "--child" and would answer with the usage text.
    if (argc > 1 && strcmp(argv[1], "--child") == 0) return childMain(argc, argv);
    Options options;
    // Help is recognised only as the first argument. Asked for, it goes to stdout with status 0;
    // after a mistake the same text goes to stderr with status 2.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        fputs(kUsage, stdout);
        return 0;
    }
    if (!parse(argc, argv, &options)) {
        fputs(kUsage, stderr);
        return 2;
    }
    return Suite(options).run();
}
