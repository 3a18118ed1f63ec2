#pragma once
// Windows-1252 byte strings, as the shell hands them over, to Qt's UTF-16.

#include <QString>

// Every byte maps to one character. The five bytes that Windows-1252 leaves
// undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) become the C1 controls of the same
// value, as Windows itself converts them. Null gives an empty string.
QString FromWindows1252(const char* text);
