#pragma once
// The checks the packaging tests share: whether an image read back as a
// desktop reads it is the program's icon. Each returns what differs, empty
// when nothing does.

#include <cstdlib>

#include <QColor>
#include <QImage>
#include <QString>

#include "icon.h"

// Pixel for pixel, colour and transparency, at 32 x 32.
inline QString DiffersFromIcon(const QImage& read)
{
    if (read.width() != kIconSide || read.height() != kIconSide)
        return QStringLiteral("is %1x%2").arg(read.width()).arg(read.height());
    const QImage image = read.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < kIconSide; ++y) {
        for (int x = 0; x < kIconSide; ++x) {
            const QColor got = image.pixelColor(x, y);
            if (!IconOpaque(x, y)) {
                if (got.alpha() != 0)
                    return QStringLiteral("(%1,%2) should be transparent").arg(x).arg(y);
                continue;
            }
            const IconColour want = kIconPalette[IconPixel(x, y)];
            if (got.alpha() != 255 || got.red() != want.r || got.green() != want.g || got.blue() != want.b)
                return QStringLiteral("(%1,%2) is %3, alpha %4")
                    .arg(x)
                    .arg(y)
                    .arg(got.name())
                    .arg(got.alpha());
        }
    }
    return {};
}
