// The theme icons as a desktop reads them: Qt's own PNG decoder must give
// back the program's icon pixel for pixel (colour and transparency), and the
// larger sizes drawn from the SVG must show the same picture, not a blank or
// a cropped one.
//
//   icon_png_test <icon folder with 32x32/, 48x48/ ...> <application id>
#include <cstdio>
#include <cstdlib>

#include <QColor>
#include <QImage>
#include <QString>

#include "icon.h"
#include "icon_check.h"

namespace {

int failures = 0;
QString appId;

void Fail(const QString& what)
{
    std::fprintf(stderr, "FAIL: %s\n", qPrintable(what));
    ++failures;
}

QImage Load(const QString& folder, int side)
{
    const QString path = QStringLiteral("%1/%2x%2/%3.png").arg(folder).arg(side).arg(appId);
    QImage image(path);
    if (image.isNull())
        Fail(QStringLiteral("%1 does not decode").arg(path));
    else if (image.width() != side || image.height() != side)
        Fail(QStringLiteral("%1 is %2x%3").arg(path).arg(image.width()).arg(image.height()));
    return image.convertToFormat(QImage::Format_ARGB32);
}

void CheckExactIcon(const QImage& image)
{
    const QString differs = DiffersFromIcon(image);
    if (!differs.isEmpty())
        Fail(QStringLiteral("32x32: ") + differs);
}

// The drawing's cells, sampled at the centre of each of the 32 x 32 cells:
// the transparent margin, the black outline aside, must agree with the
// picture's mask, and where the picture is white, cyan or dark grey the
// drawing must be near that colour. Cells on an edge may blend, so only
// cells whose whole neighbourhood has one colour are compared.
void CheckDrawingFollowsIcon(const QImage& image, int side)
{
    const int scale = side / kIconSide;
    auto uniform = [](int x, int y) {
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                const int nx = x + dx, ny = y + dy;
                if (nx < 0 || ny < 0 || nx >= kIconSide || ny >= kIconSide)
                    continue;
                if (IconOpaque(nx, ny) != IconOpaque(x, y) || IconPixel(nx, ny) != IconPixel(x, y))
                    return false;
            }
        return true;
    };
    int compared = 0, mismatched = 0;
    for (int y = 0; y < kIconSide; ++y) {
        for (int x = 0; x < kIconSide; ++x) {
            if (!uniform(x, y))
                continue;
            const QColor got = image.pixelColor(x * scale + scale / 2, y * scale + scale / 2);
            ++compared;
            bool same;
            if (!IconOpaque(x, y)) {
                same = got.alpha() < 32;
            } else {
                const IconColour want = kIconPalette[IconPixel(x, y)];
                same = got.alpha() > 224 && std::abs(got.red() - want.r) < 48 &&
                       std::abs(got.green() - want.g) < 48 && std::abs(got.blue() - want.b) < 48;
            }
            if (!same)
                ++mismatched;
        }
    }
    // A few cells may differ where the drawing is smoother than the pixels.
    if (compared == 0 || mismatched * 20 > compared)
        Fail(QStringLiteral("%1x%1 drawing differs from the icon in %2 of %3 cells")
                 .arg(side)
                 .arg(mismatched)
                 .arg(compared));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fputs("usage: icon_png_test <icon folder> <application id>\n", stderr);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    appId = QString::fromLocal8Bit(argv[2]);

    const QImage exact = Load(folder, 32);
    if (!exact.isNull())
        CheckExactIcon(exact);
    for (int side : {64, 128, 256}) {
        const QImage drawn = Load(folder, side);
        if (!drawn.isNull())
            CheckDrawingFollowsIcon(drawn, side);
    }
    // 48 is no whole multiple of 32; it only has to decode at its size.
    Load(folder, 48);
    return failures == 0 ? 0 : 1;
}
