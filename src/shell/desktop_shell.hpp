// The desktop shell as the server sees it. The GTK implementation and the
// operations the server calls come with the shell; headless runs hold none.
#pragma once

namespace bv {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;
};

}  // namespace bv
