#include "zoom.h"

#include <cmath>

#include "control_table.h"
#include "toolkit.h"

double ZoomFactorFor(int sliderPosition)
{
    return sliderPosition / 10.0;
}

int ScaleLength(int baseLength, double zoomFactor)
{
    // volatile keeps the product in double precision: an extended-precision
    // product gives 83 for 75 * 1.1 instead of 82.
    volatile double product = static_cast<double>(baseLength) * zoomFactor;
    return static_cast<int>(std::nearbyint(product));  // default rounding: halves to even
}

void ApplyZoom(WindowToolkit& tk, double& zoomFactor)
{
    const int position = tk.SliderPosition(kSliderControl);
    const double s = ZoomFactorFor(position);
    zoomFactor = s;

    tk.SetClientSize(ScaleLength(kClientWidth, s), ScaleLength(kClientHeight, s));
    // Every control before the slider's label moves and grows.
    for (const ControlRow& c : ControlTable) {
        if (c.number >= kSliderLabelControl)
            break;
        tk.PlaceControl(c.number, ScaleLength(c.x, s), ScaleLength(c.y, s), ScaleLength(c.width, s),
                        ScaleLength(c.height, s));
    }
    const ControlRow& label = TableRow(kSliderLabelControl);
    tk.PlaceControl(label.number, std::nullopt, std::nullopt, ScaleLength(label.width, s), std::nullopt);
    // The slider itself stays where it is.
}
