// Windows-1252 to UTF-16, byte by byte (pure logic).

#include <QStringDecoder>
#include <QTest>

#include "text.h"

// Checks FromWindows1252 in three ways: single bytes against a table written out by hand, bytes 1
// to 255 against Qt's own decoder, and whole strings, among them an empty one and a null pointer.
// The inputs are zero-terminated, so byte 0 can only end a text and is not tested as a character.
class TextTest : public QObject {
    Q_OBJECT

private slots:
    void singleBytes_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<int>("unicode");
        // Where 1252 differs from Latin-1, its edges, and the undefined bytes.
        const int rows[][2] = {
            {0x41, 0x41},   {0x7F, 0x7F},   {0x80, 0x20AC}, {0x81, 0x81}, {0x82, 0x201A},
            {0x8A, 0x0160}, {0x8D, 0x8D},   {0x8E, 0x017D}, {0x8F, 0x8F}, {0x90, 0x90},
            {0x91, 0x2018}, {0x96, 0x2013}, {0x99, 0x2122}, {0x9D, 0x9D}, {0x9F, 0x0178},
            {0xA0, 0xA0},   {0xDF, 0xDF},   {0xF6, 0xF6},   {0xFC, 0xFC}, {0xFF, 0xFF},
        };
        for (const auto& r : rows)
            QTest::addRow("0x%02X", r[0]) << r[0] << r[1];
    }
    void singleBytes()
    {
        QFETCH(int, byte);
        QFETCH(int, unicode);
        // Where char is signed, bytes from 0x80 up are negative here. The converter has to read
        // them as unsigned: 0x80 must give 0x20AC.
        const char text[] = {static_cast<char>(byte), '\0'};
        const QString s = FromWindows1252(text);
        QCOMPARE(s.size(), 1);
        QCOMPARE(int(s.at(0).unicode()), unicode);
    }

    // Qt's own decoder, through ICU, is the reference for every byte.
    void sameAsQtsDecoder()
    {
        QStringDecoder reference("windows-1252");
        QVERIFY(reference.isValid());
        for (int b = 1; b < 256; ++b) {
            const char text[] = {static_cast<char>(b), '\0'};
            QCOMPARE(FromWindows1252(text), reference.decode(QByteArrayView(text)));
        }
    }

    void wholeTexts()
    {
        // The literal is split after \xDF because a hex escape takes in every hex digit that
        // follows, and the "e" is one.
        QCOMPARE(FromWindows1252("<-Fenstergr\xF6\xDF"
                                 "e"),
                 QStringLiteral("<-Fenstergr\u00F6\u00DFe"));
        QCOMPARE(FromWindows1252("\x84Preis\x93 \x80 5"), QStringLiteral("\u201EPreis\u201C \u20AC 5"));
        // Every byte but the terminator is one character: nothing dropped.
        char all[256];
        for (int b = 1; b < 256; ++b)
            all[b - 1] = static_cast<char>(b);
        all[255] = '\0';
        QCOMPARE(FromWindows1252(all).size(), 255);
        QCOMPARE(FromWindows1252(""), QString());
        // QString compares null and empty as equal, so this doesn't tell the two apart.
        QCOMPARE(FromWindows1252(nullptr), QString());
    }
};

QTEST_APPLESS_MAIN(TextTest)
#include "text_test.moc"
