#pragma once
// The program's own Tab / Shift+Tab rule, shared by every toolkit layer.
// Called by a toolkit on the UI thread when Tab or Shift+Tab reaches the
// main window.

#include <functional>
#include <span>
#include <vector>

#include "toolkit.h"

// The focusable controls in table order: the rows with a tab stop whose
// control `usable` accepts (present, enabled and visible). The tab stops come
// from the rows, never from the live controls, because Windows moves
// WS_TABSTOP to the checked button of a radio group and takes it from the
// rest: all six levels must stay reachable after a choice.
std::vector<int> FocusCandidates(std::span<const ControlRow> rows,
                                 const std::function<bool(int control)>& usable);

// `candidates`: as FocusCandidates gives them; `current`: the focused
// control, or 0 when the focus is not inside the active window. Returns the
// control to focus, or 0 when there is no candidate. Forward from none gives
// the first, backward from none or from the first gives the last; both wrap.
int FocusTarget(std::span<const int> candidates, int current, bool forward);
