// Completion handler for tasks started with co_spawn that nobody awaits: an exception that
// escapes the task is logged instead of vanishing.
#pragma once

#include <exception>
#include <memory>
#include <string>

#include "proxy/proxy.h"

namespace ostrel::proxy {

inline auto LogTaskEnd(std::shared_ptr<Logger> log, const char* task) {
  return [log = std::move(log), task](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log->Errorf("task %s ended by exception %v", task, std::string(ex.what()));
    } catch (...) {
      log->Errorf("task %s ended by exception", task);
    }
  };
}

}  // namespace ostrel::proxy
