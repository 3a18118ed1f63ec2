#pragma once
// The program's own Tab / Shift+Tab rule, shared by every toolkit layer.

#include <span>

// `candidates`: the focusable controls of the active window (enabled,
// visible, tab stop) in creation order; `current`: the focused one, or 0
// when the focus is not inside the active window. Returns the control to
// focus, or 0 when there is no candidate. Forward from none gives the first,
// backward from none or from the first gives the last; both wrap.
int FocusTarget(std::span<const int> candidates, int current, bool forward);
