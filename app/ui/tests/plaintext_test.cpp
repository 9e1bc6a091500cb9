// Text from outside (names, numbers, addresses, server messages) is shown as written: no
// view reads it as markup. Every Text, Label and tooltip of the application's QML that is
// bound to anything but a string literal says Text.PlainText, and the shared plain tooltip
// really draws markup as characters without fetching what it names.
#include "ui/testing/screenshot.hpp"

#include <gtest/gtest.h>

#include <QDeadlineTimer>
#include <QDirIterator>
#include <QFile>
#include <QGuiApplication>
#include <QQuickItem>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

using talvane::uitest::OffscreenView;
using talvane::uitest::settle;

// The QML text with comments blanked (string literals kept, line breaks kept so positions
// still give line numbers).
QString withoutComments(const QString& s) {
    QString out = s;
    for (qsizetype i = 0; i < out.size();) {
        const QChar c = out[i];
        if (c == u'"' || c == u'\'') {
            qsizetype j = i + 1;
            while (j < out.size() && out[j] != c) j += out[j] == u'\\' ? 2 : 1;
            i = j + 1;
        } else if (out.mid(i, 2) == QLatin1String("//")) {
            while (i < out.size() && out[i] != u'\n') out[i++] = u' ';
        } else if (out.mid(i, 2) == QLatin1String("/*")) {
            const qsizetype end = out.indexOf(QLatin1String("*/"), i + 2);
            const qsizetype stop = end < 0 ? out.size() : end + 2;
            for (; i < stop; ++i)
                if (out[i] != u'\n') out[i] = u' ';
        } else {
            ++i;
        }
    }
    return out;
}

// Index one past the string literal or brace block that starts at `from`.
qsizetype skipLiteral(const QString& s, qsizetype from) {
    const QChar quote = s[from];
    qsizetype j = from + 1;
    while (j < s.size() && s[j] != quote) j += s[j] == u'\\' ? 2 : 1;
    return j + 1;
}

// The index of the brace that closes the one at `open`.
qsizetype closingBrace(const QString& s, qsizetype open) {
    int depth = 0;
    for (qsizetype i = open; i < s.size();) {
        const QChar c = s[i];
        if (c == u'"' || c == u'\'') {
            i = skipLiteral(s, i);
            continue;
        }
        if (c == u'{') ++depth;
        if (c == u'}' && --depth == 0) return i;
        ++i;
    }
    return s.size();
}

// The block's own bindings: nested blocks (child objects, grouped properties, functions)
// blanked out.
QString ownBindings(const QString& block) {
    QString out;
    int depth = 0;
    for (qsizetype i = 0; i < block.size();) {
        const QChar c = block[i];
        if (c == u'"' || c == u'\'') {
            const qsizetype end = skipLiteral(block, i);
            if (depth == 0) out += block.mid(i, end - i);
            i = end;
            continue;
        }
        if (c == u'{') ++depth;
        if (depth == 0) out += c;
        if (c == u'}') --depth;
        ++i;
    }
    return out;
}

// The value of a binding up to the end of its statement (";", "}" or line end outside
// literals).
QString bindingValue(const QString& text, qsizetype from) {
    qsizetype i = from;
    while (i < text.size() && text[i] != u'\n' && text[i] != u';' && text[i] != u'}') {
        if (text[i] == u'"' || text[i] == u'\'')
            i = skipLiteral(text, i);
        else
            ++i;
    }
    return text.mid(from, i - from).trimmed();
}

bool isLiteral(const QString& value) {
    static const QRegularExpression literal(QStringLiteral(R"(^("[^"\\]*"|'[^'\\]*')$)"));
    return literal.match(value).hasMatch();
}

int lineOf(const QString& s, qsizetype at) { return int(s.left(at).count(u'\n')) + 1; }

// Every place in one QML file where dynamic text could be read as markup.
QStringList markupRisks(const QString& file, const QString& source) {
    const QString s = withoutComments(source);
    QStringList risks;
    // Text and Label elements bound to something other than a literal, without PlainText.
    static const QRegularExpression element(QStringLiteral(R"((?<![\w.])(Text|Label|ToolTip)\s*\{)"));
    static const QRegularExpression textBinding(QStringLiteral(R"((?:^|[\s;])text\s*:)"));
    for (auto it = element.globalMatch(s); it.hasNext();) {
        const auto m = it.next();
        const qsizetype open = m.capturedEnd() - 1;
        const QString block = s.mid(open + 1, closingBrace(s, open) - open - 1);
        const QString own = ownBindings(block);
        if (m.captured(1) == QLatin1String("ToolTip")) {
            // A tooltip element draws through its content item: that item must be plain.
            if (!block.contains(QLatin1String("Text.PlainText")))
                risks << QStringLiteral("%1:%2: ToolTip without a plain-text content item").arg(file).arg(lineOf(s, open));
            continue;
        }
        const auto b = textBinding.match(own);
        if (!b.hasMatch()) continue;
        const QString value = bindingValue(own, b.capturedEnd());
        if (isLiteral(value) || own.contains(QLatin1String("Text.PlainText"))) continue;
        risks << QStringLiteral("%1:%2: %3 { text: %4 } without Text.PlainText")
                     .arg(file)
                     .arg(lineOf(s, open))
                     .arg(m.captured(1), value);
    }
    // The attached tooltip of the controls reads its text as rich text: only literals there.
    static const QRegularExpression attached(QStringLiteral(R"(ToolTip\.text\s*:)"));
    for (auto it = attached.globalMatch(s); it.hasNext();) {
        const auto m = it.next();
        const QString value = bindingValue(s, m.capturedEnd());
        if (!isLiteral(value))
            risks << QStringLiteral("%1:%2: ToolTip.text: %3 (use PlainToolTip)").arg(file).arg(lineOf(s, m.capturedStart())).arg(value);
    }
    return risks;
}

TEST(PlainTextTest, TheCheckFindsMarkupRisksAndPassesPlainText) {
    const struct {
        const char* qml;
        int risks;
    } cases[] = {
        {"Text { text: model.name }", 1},
        {"Text { text: model.name; textFormat: Text.PlainText }", 0},
        {"Text {\n  text: \"Dial\"\n}", 0},
        {"Label { text: \"Name: \" + name }", 1},
        {"Label { text: cond ? \"a\" : \"b\" }", 1},
        // A nested child's PlainText does not make its parent plain.
        {"Text { text: who\n  Text { text: \"x\"; textFormat: Text.PlainText } }", 1},
        // A commented-out PlainText does not count.
        {"Text { text: who // textFormat: Text.PlainText\n }", 1},
        {"Button { ToolTip.text: \"Copy number\" }", 0},
        {"Button { ToolTip.visible: hovered; ToolTip.text: row.who }", 1},
        {"ToolTip { text: who }", 1},
        {"ToolTip { text: who; contentItem: Text { text: who; textFormat: Text.PlainText } }", 0},
        {"IconLabel { text: who }", 0},  // not a text element itself; its own Text is checked in its file
    };
    for (const auto& c : cases)
        EXPECT_EQ(markupRisks(QStringLiteral("case"), QString::fromUtf8(c.qml)).size(), c.risks) << c.qml;
}

TEST(PlainTextTest, NoQmlFileShowsDynamicTextAsMarkup) {
    QStringList risks;
    int files = 0;
    for (const char* root : {"app", "platform"}) {
        QDirIterator it(QStringLiteral(TALVANE_SOURCE_ROOT "/") + QLatin1String(root), {QStringLiteral("*.qml")},
                        QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
            risks << markupRisks(path.mid(int(sizeof(TALVANE_SOURCE_ROOT))), QString::fromUtf8(f.readAll()));
            ++files;
        }
    }
    EXPECT_GT(files, 40);
    EXPECT_TRUE(risks.isEmpty()) << risks.join(u'\n').toStdString();
}

// A name with an image tag and bold markup in the shared tooltip: the characters show as
// written and nothing connects to the address the tag names.
TEST(PlainTextTest, ThePlainToolTipDrawsMarkupAsCharactersAndFetchesNothing) {
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&listener, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* s = listener.nextPendingConnection()) {
            ++connections;
            s->deleteLater();
        }
    });
    const QString hostile =
        QStringLiteral("<img src=\"http://127.0.0.1:%1/tip.png\"> <b>Eve</b>").arg(listener.serverPort());

    OffscreenView view({360, 140});
    ASSERT_TRUE(view.load(R"(import QtQuick
import QtQuick.Controls
import Talvane.UI
Item {
    property string hostile
    Rectangle {
        objectName: "anchor"
        x: 10; y: 10; width: 60; height: 24; color: "#ddd"
        PlainToolTip { objectName: "tip"; visible: true; delay: 0; timeout: -1; text: hostile }
    }
})",
                          {{QStringLiteral("hostile"), hostile}}))
        << view.errors().toStdString();
    settle(300);
    QObject* tip = view.find("tip");
    ASSERT_NE(tip, nullptr);
    auto* content = tip->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->property("textFormat").toInt(), 0);  // Text.PlainText
    EXPECT_EQ(content->property("text").toString(), hostile);
    EXPECT_FALSE(view.save(QStringLiteral("ui"), QStringLiteral("plain-tooltip-markup")).isEmpty());
    // The whole text is laid out as characters: far wider than the word "Eve" alone.
    EXPECT_GT(content->property("implicitWidth").toReal(), 200);
    settle(300);
    EXPECT_EQ(connections, 0);

    // The same text in the controls' own tooltip is read as markup and fetches the image:
    // the listener does see what a rich-text tooltip would do.
    OffscreenView rich({360, 140});
    ASSERT_TRUE(rich.load(R"(import QtQuick
import QtQuick.Controls
Item {
    property string hostile
    ToolTip { visible: true; timeout: -1; text: hostile }
})",
                          {{QStringLiteral("hostile"), hostile}}))
        << rich.errors().toStdString();
    const QDeadlineTimer deadline(3000);
    while (connections == 0 && !deadline.hasExpired()) settle(20);
    EXPECT_GT(connections, 0);
}

}  // namespace
