// The replaceable dependencies of one operation. Every long operation takes
// its own `Seams` and hands it down, so two operations in one process (or two
// tests) never share a wait function, a mutation hook or an HTTP client.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace cv {

class HttpClient;

// The wait used between retries: waits `d` or until the context ends.
using WaitFunc = std::function<Status(const Context&, Clock::duration)>;

// Called before each file system change of the mod switch and its recovery
// with the kind of change ("mkdir", "rename", "remove", "write", "create",
// "copy", "flush", "save-config") and the path it touches. An error stops the
// change and is returned as its result.
using MutationHook = std::function<Status(std::string_view op, const std::filesystem::path& path)>;

struct Seams {
  // Empty: sleep until the time has passed or the context ends.
  WaitFunc wait;
  // Empty: every change goes ahead.
  MutationHook mutationHook;
  // Null: the package download makes its own client.
  const HttpClient* packageClient = nullptr;
  // Empty: provider downloads use the provider client (public addresses on
  // port 443 only). Tests reach their local fake provider through another.
  std::function<std::unique_ptr<HttpClient>()> providerClient;

  Status waitFor(const Context& ctx, Clock::duration d) const { return wait ? wait(ctx, d) : ctx.sleep(d); }
};

}  // namespace cv
