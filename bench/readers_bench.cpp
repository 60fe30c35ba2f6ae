// Throughput of the adapter-query reading and of the JSON string writer, each beside
// nlohmann-json doing the same work on the same input. Prints figures; asserts nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "local_inspection.h"
#include "text/json_writer.h"

using namespace netcheck;

namespace {

// The best of several timed rounds, each repeating `work` for at least 0.2 s: seconds per call.
template <typename Work>
double secondsPerCall(Work work) {
    // Starts far above any real time, so the first round's figure replaces it. The lowest round is
    // kept because other load on the machine can only add time.
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const auto start = std::chrono::steady_clock::now();
        int calls = 0;
        std::chrono::duration<double> spent{};
        // The work runs before the time is tested, so calls is at least 1 at the division below.
        // Work longer than 0.2 s gives a round of a single call.
        do {
            work();
            ++calls;
            spent = std::chrono::steady_clock::now() - start;
        } while (spent.count() < 0.2);
        best = std::min(best, spent.count() / calls);
    }
    return best;
}

// A JSON array with CRLF line ends and deep indentation, two addresses and two DNS servers to an
// adapter. The index is spread over two octets to keep addresses distinct: i = 300 gives
// 10.1.44.20.
std::string adapterDocument(int adapters) {
    std::string doc = "[\r\n";
    for (int i = 0; i < adapters; ++i) {
        const std::string n = std::to_string(i);
        doc += "    {\r\n        \"Description\":  \"Intel(R) Ethernet Connection (7) I219-LM #" +
               n + "\",\r\n        \"IPAddress\":  [\r\n                          \"10." +
               std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) +
               ".20\",\r\n                          \"fe80::5d1c:9a3e:1b7f:22c4\"\r\n              "
               "        ],\r\n"
               "        \"DNSServerSearchOrder\":  [\r\n                                     "
               "\"192.168.1.1\",\r\n"
               "                                     \"114.114.114.114\"\r\n                       "
               "          ]\r\n    }";
        // JSON allows no comma after the last element, so the last adapter gets only a line end.
        doc += i + 1 < adapters ? ",\r\n" : "\r\n";
    }
    return doc + "]\r\n";
}

// The same reading with nlohmann-json: names, IPv4 addresses (by a dot test, cheaper than
// ours) and DNS servers.
std::vector<InterfaceDetails> readWithNlohmann(const std::string& doc) {
    std::vector<InterfaceDetails> result;
    // With false as the third argument, malformed text gives a discarded value instead of an
    // exception.
    const auto parsed = nlohmann::json::parse(doc, nullptr, false);
    for (const auto& entry : parsed) {
        InterfaceDetails a;
        if (auto d = entry.find("Description"); d != entry.end() && d->is_string()) a.Name = *d;
        // An absent key falls back to an empty array and adds nothing. Of the two addresses in
        // each generated adapter, the fe80 one has no dot and is left out.
        for (const auto& ip : entry.value("IPAddress", nlohmann::json::array()))
            if (ip.is_string() && ip.get_ref<const std::string&>().find('.') != std::string::npos)
                a.IPs.push_back(ip);
        for (const auto& dns : entry.value("DNSServerSearchOrder", nlohmann::json::array()))
            if (dns.is_string()) a.DNS.push_back(dns);
        // An adapter left with no IPv4 address is not listed.
        if (!a.IPs.empty()) result.push_back(std::move(a));
    }
    return result;
}

std::string routeListing(std::size_t bytes) {
    const std::string line =
        "      192.168.1.0    255.255.255.0         On-link      192.168.1.20    281\r\n";
    // Whole lines are added until the size is reached, so the text may run past bytes by less than
    // one line. Every line end is a CR and LF that a JSON writer has to escape.
    std::string text = "IPv4 Route Table\r\n";
    while (text.size() < bytes) text += line;
    return text;
}

// Takes seconds per call, so the ratio is theirs over ours and above 1 means ours is faster: 10 MB
// in 0.01 s against 0.04 s prints 1000, 250 and 4.00.
void report(const char* what, double bytes, double ours, double theirs) {
    std::printf("%-34s ours %8.1f MB/s   nlohmann %8.1f MB/s   ours/nlohmann %.2f\n", what,
                bytes / ours / 1e6, bytes / theirs / 1e6, theirs / ours);
}

}  // namespace

int main() {
    const std::string doc = adapterDocument(1000);
    // Every timed result adds to this sum, which is printed at the end, so the compiler cannot
    // drop the work as unused.
    std::size_t sink = 0;
    const double oursRead =
        secondsPerCall([&] { sink += readInterfaces(doc, "10.3.231.20").details.size(); });
    const double theirsRead = secondsPerCall([&] { sink += readWithNlohmann(doc).size(); });
    report("adapter query, 1,000 adapters", static_cast<double>(doc.size()), oursRead, theirsRead);

    const std::string routes = routeListing(20'000'000);
    // The output string is new in each call, so growing it is part of the time, as it is for the
    // string dump() returns.
    const double oursWrite = secondsPerCall([&] {
        std::string out;
        appendJsonString(out, routes);
        sink += out.size();
    });
    const double theirsWrite =
        secondsPerCall([&] { sink += nlohmann::json(routes).dump().size(); });
    report("string writer, 20 MB route listing", static_cast<double>(routes.size()), oursWrite,
           theirsWrite);
    // The sum depends on how many calls fitted into the rounds, so it differs between runs.
    std::printf("(checksum %zu)\n", sink);
}
