// The remote checks.
#include "remote_checks.h"

#include <chrono>

#include "build_config.h"
#include "platform/https.h"
#include "platform/net.h"
#include "text/address.h"
#include "text/endpoint.h"
#include "text/json_reader.h"

namespace netcheck {
namespace {

constexpr std::string_view publicIPPath = "/api/ip";
constexpr std::chrono::milliseconds publicIPLimit{5000};
constexpr std::string_view resolveFailed = "解析失败: ";

// Both views point at string literals, so a label returned by carrierLabel stays valid for the
// whole run.
struct Marker {
    std::string_view address;
    std::string_view label;
};

// The probe name's service answers each carrier's network with that carrier's marker.
constexpr Marker markers[] = {
    {"112.0.0.139", "移动"},
    {"218.0.0.189", "电信"},
    {"221.0.0.130", "联通"},
    {"166.111.0.61", "教育网"},
};

// Folds only A to Z, by adding 32 ('I' 73 becomes 'i' 105), so the result does not depend on the
// locale and other bytes must match exactly.
bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string readPublicIP(std::string_view body) {
    const auto reply = parseFirstJsonValue(body);
    if (!reply || reply->kind == JsonValue::Kind::null) return {};
    if (reply->kind != JsonValue::Kind::object) return {};
    std::string ip;
    for (const JsonMember& m : reply->members) {
        if (!equalsIgnoringASCIICase(m.name, "ip")) continue;
        if (m.value.kind == JsonValue::Kind::string)
            ip = m.value.text;
        else if (m.value.kind == JsonValue::Kind::null)
            ip.clear();
        else
            return {};
    }
    return ip;
}

std::string getPublicIP() {
    const HttpsReply reply = httpsGet(endpointURL(serverURL, publicIPPath), publicIPLimit);
    // A body that came with any status but 200 is not parsed, so an error page cannot pass for an
    // address.
    if (!reply.received || reply.status != 200) return {};
    return readPublicIP(reply.body);
}

// Compares text, not address bytes, so the argument must be written as ipv6Text writes it: plain
// dotted decimal for IPv4.
std::string_view carrierLabel(std::string_view addressText) {
    for (const Marker& m : markers)
        if (m.address == addressText) return m.label;
    return "未知";
}

std::string labelAnswers(const std::vector<std::string>& addressTexts) {
    std::string text;
    for (const std::string& address : addressTexts) {
        // The separator goes before an item once there is text, so one answer gets no comma and an
        // empty list gives "".
        if (!text.empty()) text += ", ";
        text += address;
        text += " (";
        text += carrierLabel(address);
        text += ')';
    }
    return text;
}

std::string resolveDomain(std::string_view domain) {
    const Resolution answers = resolveHost(domain);
    if (!answers.ok)
        return std::string(resolveFailed) + "lookup " + std::string(domain) + ": " + answers.reason;
    std::vector<std::string> texts;
    texts.reserve(answers.addresses.size());
    for (const IPv6Bytes& address : answers.addresses) texts.push_back(ipv6Text(address));
    return labelAnswers(texts);
}

}  // namespace netcheck
