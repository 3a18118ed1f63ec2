#pragma once
// Start-up, the event loop with its dispatch, and the one end sequence.

#include "toolkit.h"

class LevelPlayer;

// The shell's state for the process: what the handlers need and the layout
// scale, which only ApplyZoom changes after start-up.
struct Shell {
    WindowToolkit& toolkit;
    LevelPlayer& player;
    double zoomFactor = 1.0;
};

// Runs the whole program on the given platform parts; returns the exit code,
// which is always 0.
int RunProgram(WindowToolkit& toolkit, LevelPlayer& player);

// Creates the fifteen controls in table order, sets up the slider and its
// tooltip. Called by RunProgram once the main window is open.
void CreateControls(Shell& shell);

// Acts on one control's report.
void DispatchControlEvent(Shell& shell, int control);
