// The process's limit on open descriptors.
#pragma once

namespace bv {

// Raises the soft open-file limit to the hard one (desktops often start
// programs at 1,024, which a few hundred connections use up). False when the
// limit could not be read or set.
bool raise_open_file_limit();

}  // namespace bv
