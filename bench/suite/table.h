// table.h: the figures of every round, and the one table that shows them beside their references and goals.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace bench {

// Figures by key, one slot per round; a figure a round did not produce is NaN.
class Results {
public:
    explicit Results(int rounds = 0) : rounds_(rounds) {}

    void add(int round, const std::string& key, double value);
    // The figure of every round (NaN where missing).
    std::vector<double> of(const std::string& key) const;
    int rounds() const { return rounds_; }

    // Tab-separated, a key and its rounds per line, after "#" comment lines.
    bool save(const std::string& path, const std::string& comment) const;
    static bool load(const std::string& path, Results* out);

private:
    int rounds_;
    std::map<std::string, std::vector<double>> values_;
};

struct TableContext {
    int usableCpus = 1;  // what the unpinned figures could use
    bool grpcBuilt = false;
    bool javaBuilt = false;             // the shared Java peers served
    bool javaPeersBuilt = false;        // the build made the Java peers
    int arrayMiB = 64;                  // size of the array runs
    const Results* baseline = nullptr;  // an earlier run, for the goals set against today's figures
};

// Prints the table, Markdown, on standard output.
void printTable(const Results& results, const TableContext& context);

}  // namespace bench
