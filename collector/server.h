// The collector's HTTP side: the two endpoints the agent speaks.
#pragma once

#include <httplib.h>

#include "settings.h"
#include "store.h"

namespace netcheck::collector {

inline constexpr std::size_t maxBody = 1024 * 1024;

// The refusal texts, shown by the agent to the person as they come.
inline constexpr const char* tooLarge = "报告过大，无法接收。";
inline constexpr const char* notAReport = "报告格式无效，无法接收。";
inline constexpr const char* storeUnavailable = "服务器暂时无法保存报告，请稍后再试。";
inline constexpr const char* wrongMethod = "不支持此请求方式。";
inline constexpr const char* notFound = "未找到。";
inline constexpr const char* badRequest = "请求无效。";

// Registers the endpoints on `server`; `store` outlives it. With a non-empty `token`, the
// dashboard is served under /dashboard to whoever presents that token.
void addRoutes(httplib::Server& server, Store& store, const Settings& settings,
               const std::string& token);

// Whether `presented` equals `token`, in a time that does not depend on where they differ.
bool tokenMatches(std::string_view presented, std::string_view token);

}  // namespace netcheck::collector
