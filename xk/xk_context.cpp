#include "xk/xk_context.h"

namespace korvane {

XkContext& xk_context() {
  thread_local XkContext context;
  return context;
}

}  // namespace korvane
