#include "text.h"

#include <QByteArrayView>
#include <QStringDecoder>

QString FromWindows1252(const char* text)
{
    if (text == nullptr)
        return {};
    // Qt reaches the code page through ICU, which maps the five undefined
    // bytes to the C1 controls of the same value, as Windows does.
    QStringDecoder decoder("windows-1252");
    return decoder.decode(QByteArrayView(text));
}
