#pragma once
// Re-layout of the main window for the zoom slider's position.

class WindowToolkit;

// The layout scale for a slider position: position / 10.0.
double ZoomFactorFor(int sliderPosition);

// A base length times the factor, one double multiplication, then the
// nearest integer with halves to even (75 * 1.1 = 82.5 gives 82).
int ScaleLength(int baseLength, double zoomFactor);

// Called by the shell's dispatch, on the program's thread, on every report
// of the slider: reads its position, stores the factor in `zoomFactor` (the
// shell's), sizes the client area and places controls 1 to 13, widens
// control 14 only.
void ApplyZoom(WindowToolkit& toolkit, double& zoomFactor);
