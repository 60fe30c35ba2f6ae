// A district's roster of 500,000 schools: how long readRoster takes and how much memory the
// roster holds once read, then matching typed names, suggestions and a 片区's part of it.
// Prints figures; asserts nothing.
//
//     roster_load_bench [SCHOOLS] [--gb18030]
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "rules/roster.h"

using namespace netcheck::collector;

namespace {

using Clock = std::chrono::steady_clock;

// Fractional seconds on the steady clock, so a change to the system's time during a run cannot
// bend a figure.
double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// VmRSS and VmHWM of this process, in MiB.
struct Memory {
    double rss = 0, peak = 0;
};

// A figure whose line is absent from the status file stays 0.
Memory memoryNow() {
    Memory m;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The file gives kB and the result is MiB: "VmRSS:   2048 kB" yields 2. strtod skips the
        // blanks after the colon and stops at the unit. Called only once a prefix has matched, so
        // the colon is there.
        const auto kib = [&] {
            return std::strtod(line.c_str() + line.find(':') + 1, nullptr) / 1024;
        };
        if (line.starts_with("VmRSS:")) m.rss = kib();
        if (line.starts_with("VmHWM:")) m.peak = kib();
    }
    return m;
}

// Full-width digits, as a school's staff sometimes type them.
std::string fullWidth(const std::string& digits) {
    std::string out;
    for (const char c : digits) {
        // The full-width digits are U+FF10 to U+FF19, in UTF-8 EF BC 90 to EF BC 99; '7' thus
        // becomes EF BC 97. Other bytes pass through unchanged.
        if (c >= '0' && c <= '9')
            out += std::string("\xEF\xBC") + static_cast<char>('\x90' + (c - '0'));
        else
            out += c;
    }
    return out;
}

// School 41 gives "S000041,第41中学,片区1,41中；第41中": two aliases in one field, and the 片区 repeating
// every 40 schools. typedNames and the searches in main build their names on this pattern, so they
// change together.
std::string rosterCsv(int schools) {
    std::string csv = "学校编号,学校名称,片区,别名\r\n";
    char id[16];
    for (int k = 0; k < schools; ++k) {
        std::snprintf(id, sizeof id, "S%06d", k);
        const std::string n = std::to_string(k);
        csv += std::string(id) + ",第" + n + "中学,片区" + std::to_string(k % 40) + "," + n +
               "中；第" + n + "中\r\n";
    }
    return csv;
}

// The names reports carry: the roster's name, an alias, full-width digits with spaces, and one
// in ten that matches no school.
std::vector<std::string> typedNames(int count, int schools) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        // Steps through the roster in jumps instead of in file order: i = 100 gives 791900 %
        // 500000 = 291900. 7919 is prime and does not divide 500,000, so at the default size
        // 100,000 names ask for 100,000 different schools. `schools` must not be 0 here.
        const std::string n = std::to_string(static_cast<int>((i * 7919LL) % schools));
        switch (i % 10) {
            case 0:
                names.push_back(n + "中");
                break;
            case 1:
                names.push_back(" 第" + fullWidth(n) + "中学 ");
                break;
            case 2:
                names.push_back("第" + n + "中学校");
                break;  // none
            default:
                names.push_back("第" + n + "中学");
        }
    }
    return names;
}

}  // namespace

// The order of the stages matters: the file is written and its text freed before memory is first
// read, and the first suggestSchools has to come before the other searches.
int main(int argc, char** argv) {
    int schools = 500000;
    bool gb18030 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--gb18030")
            gb18030 = true;
        else
            schools = std::atoi(argv[i]);
    }
    const std::string path =
        (std::filesystem::temp_directory_path() / "netcheck-roster-load-bench.csv").string();
    {
        // Held in this block only, so that the text is gone before the baseline is taken.
        std::string csv = rosterCsv(schools);
        if (gb18030) {
            // The same roster as a spreadsheet saves it on a Chinese system.
            const std::string utf8 = path + ".utf8";
            // The temporary stream closes at the end of the statement, so iconv finds the whole
            // file on disk.
            std::ofstream(utf8, std::ios::binary) << csv;
            const std::string command = "iconv -f UTF-8 -t GB18030 " + utf8 + " > " + path;
            if (std::system(command.c_str()) != 0) return 1;
            std::filesystem::remove(utf8);
        } else {
            std::ofstream(path, std::ios::binary) << csv;
        }
    }
    // Taken from the file as written, so with --gb18030 the growth ratio is against the GB18030
    // size.
    const double fileMiB = static_cast<double>(std::filesystem::file_size(path)) / (1 << 20);
    std::printf("roster: %d schools, %.1f MiB (%s)\n", schools, fileMiB,
                gb18030 ? "GB18030" : "UTF-8");

    // Hands the freed text's pages back to the system. Left in the heap, they would count in the
    // baseline and the roster could reuse them, making its growth look smaller.
    malloc_trim(0);
    const Memory before = memoryNow();
    std::string error;
    const auto start = Clock::now();
    auto read = readRoster(path, error);
    const double readSeconds = secondsSince(start);
    if (!read) {
        std::printf("refused: %s\n", error.c_str());
        return 1;
    }
    const Memory after = memoryNow();
    malloc_trim(0);
    const Memory trimmed = memoryNow();
    // Refers into `read`, which therefore has to live to the end of main.
    const Roster& roster = *read;
    std::printf("readRoster: %.3f s\n", readSeconds);
    std::printf(
        "resident growth: %.1f MiB (%.2fx the file), %.1f MiB after malloc_trim; "
        "peak growth %.1f MiB\n",
        after.rss - before.rss, (after.rss - before.rss) / fileMiB, trimmed.rss - before.rss,
        after.peak - before.rss);
    // Time for a second read, now that the file is in the page cache and the heap is warm.
    {
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            const auto again = Clock::now();
            // Freed at the end of each round, after the time is taken, so the figure leaves out
            // the freeing.
            const auto other = readRoster(path, error);
            best = std::min(best, secondsSince(again));
        }
        std::printf("readRoster again, best of 3: %.3f s\n", best);
    }

    const std::vector<std::string> typed = typedNames(100000, schools);
    {
        double best = 1e9;
        std::size_t matched = 0;
        for (int round = 0; round < 3; ++round) {
            // Reset each round, so the count printed is that of one pass and not of three.
            matched = 0;
            const auto t = Clock::now();
            for (const std::string& name : typed) matched += matchSchool(roster, name).has_value();
            best = std::min(best, secondsSince(t));
        }
        std::printf("matchSchool: %zu typed names, %zu matched, %.1f ms (%.0f ns a name)\n",
                    typed.size(), matched, best * 1e3,
                    best * 1e9 / static_cast<double>(typed.size()));
    }

    // The first search sorts the roster's names by length and signature for every later one.
    {
        malloc_trim(0);
        const Memory was = memoryNow();
        const auto t = Clock::now();
        // Timed once, not as a best of 3, since a repeat would find the names already sorted.
        const auto found = suggestSchools(roster, "第1中学校");
        const double seconds = secondsSince(t);
        const Memory is = memoryNow();
        std::printf(
            "first suggestSchools (sorts the names to search): %.1f ms, resident "
            "growth %.1f MiB\n",
            seconds * 1e3, is.rss - was.rss);
    }
    // A page of the unmatched names' view: 200 names off the roster, each a school's name with
    // a character more.
    {
        std::vector<std::string> page;
        // At 500,000 schools these run from 第499999中学校 down to 第496019中学校. The roster needs at
        // least 3,981 schools for the last number not to fall below 0.
        for (int i = 0; i < 200; ++i)
            page.push_back("第" + std::to_string(schools - 1 - i * 20) + "中学校");
        double best = 1e9;
        for (int round = 0; round < 3; ++round) {
            const auto t = Clock::now();
            for (const std::string& name : page) suggestSchools(roster, name);
            best = std::min(best, secondsSince(t));
        }
        std::printf("suggestSchools for a page of 200 unmatched names: %.1f ms\n", best * 1e3);
    }

    // On the default roster 第4567中 is an alias and 第12345中学 a school's own name, while 实验小学
    // resembles no generated name.
    const std::vector<std::string> asked = {"第123中学校", "第4567中", "第12345中学", "实验小学",
                                            "第 99999 中学（初中部）"};
    for (const std::string& name : asked) {
        double best = 1e9;
        // Outlives the rounds, so that the last one's answer can be printed; it holds indexes into
        // roster.schools.
        std::vector<std::size_t> found;
        for (int round = 0; round < 3; ++round) {
            const auto t = Clock::now();
            found = suggestSchools(roster, name);
            best = std::min(best, secondsSince(t));
        }
        std::string shown;
        for (const std::size_t s : found)
            shown += (shown.empty() ? "" : "、") + std::string(roster.schools[s].name);
        std::printf("suggestSchools \"%s\": %.1f ms -> %s\n", name.c_str(), best * 1e3,
                    shown.empty() ? "(none)" : shown.c_str());
    }

    // At the default size one 片区 has 500,000 / 40 = 12,500 schools, and three have 37,500.
    for (const std::vector<std::string>& areas :
         {std::vector<std::string>{"片区7"}, std::vector<std::string>{"片区1", "片区2", "片区3"}}) {
        malloc_trim(0);
        const Memory was = memoryNow();
        const auto t = Clock::now();
        const Roster scoped = scopedRoster(roster, areas);
        const double seconds = secondsSince(t);
        // Read while `scoped` is still alive, so its memory counts in the growth; the next pass
        // trims what this one frees.
        const Memory is = memoryNow();
        std::printf("scopedRoster of %zu 片区: %zu schools, %.1f ms, resident growth %.1f MiB\n",
                    areas.size(), scoped.schools.size(), seconds * 1e3, is.rss - was.rss);
    }
    std::filesystem::remove(path);
    return 0;
}
