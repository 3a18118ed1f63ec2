// Writes one theme icon as a PNG, at build time:
//
//   icon_png OUTPUT.png               the program's own 32 x 32 picture,
//                                     pixel for pixel, in its 16 colours
//   icon_png OUTPUT.png DRAWING SIDE  the SVG drawing of it at SIDE x SIDE
//
// The 32 x 32 one comes from the data the Windows icon is made of, so the
// two cannot drift apart; larger sizes come from the drawing, which scales
// where 32 pixels do not. Qt writes the PNG; the same input gives the same
// bytes, so the package stays reproducible.
#include "icon.h"

#include <QImage>
#include <QPainter>
#include <QString>
#include <QSvgRenderer>

#include <cstdio>

namespace {

QImage ProgramIcon()
{
    QImage image(kIconSide, kIconSide, QImage::Format_Indexed8);
    // The sixteen colours, then one more entry for the transparent pixels:
    // black is both an outline colour and what lies under the mask.
    QList<QRgb> colours;
    for (const IconColour& colour : kIconPalette)
        colours.append(qRgb(colour.r, colour.g, colour.b));
    const int transparent = static_cast<int>(colours.size());
    colours.append(qRgba(0, 0, 0, 0));
    image.setColorTable(colours);
    for (int y = 0; y < kIconSide; ++y)
        for (int x = 0; x < kIconSide; ++x)
            image.setPixel(x, y, IconOpaque(x, y) ? IconPixel(x, y) : transparent);
    return image;
}

QImage Drawing(const QString& svg, int side)
{
    QSvgRenderer renderer(svg);
    if (!renderer.isValid())
        return {};
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fputs("usage: icon_png OUTPUT.png [DRAWING.svg SIDE]\n", stderr);
        return 2;
    }
    QImage image;
    if (argc == 2) {
        image = ProgramIcon();
    } else {
        bool number = false;
        const int side = QString::fromLocal8Bit(argv[3]).toInt(&number);
        if (!number || side < 1 || side > 1024) {
            std::fprintf(stderr, "icon_png: %s is no icon size\n", argv[3]);
            return 2;
        }
        image = Drawing(QString::fromLocal8Bit(argv[2]), side);
        if (image.isNull()) {
            std::fprintf(stderr, "icon_png: cannot draw %s\n", argv[2]);
            return 1;
        }
    }
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "icon_png: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
