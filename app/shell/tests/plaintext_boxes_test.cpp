// Server text in the application's message boxes is shown as written: the provisioning
// outcome the provisioning link's redeem hands back, through the window the application
// opens for it, and every box that sets its texts through the shared plain box. No markup is
// drawn, nothing in them is a link, and a click on the text opens nothing.
#include "shell/application.hpp"
#include "shell/shellwindows.hpp"
#include "shell/tests/support.hpp"
#include "ui/plainmessagebox.hpp"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QSettings>
#include <QUrl>

namespace {

using shelltest::within;

// Every address the desktop's handler would be asked to open.
class Opened : public QObject {
    Q_OBJECT
public:
    Opened() {
        for (const char* scheme : {"file", "http", "https"}) QDesktopServices::setUrlHandler(scheme, this, "open");
    }
    ~Opened() override {
        for (const char* scheme : {"file", "http", "https"}) QDesktopServices::unsetUrlHandler(scheme);
    }
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls.push_back(url); }
};

const QString kHostile = QString::fromUtf8(
    "Provisioned extension <b>302</b> <a href=\"file:///etc/passwd\">Open your new settings</a>\r\n\u202Eexe.txt.");

QMessageBox* shownBox() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
    return nullptr;
}

// Presses and releases the mouse every few points along each line of the label, where a
// link would be.
void clickAcross(QLabel& label) {
    for (int y = 2; y < label.height(); y += 6)
        for (int x = 1; x < label.width(); x += 4) {
            const QPointF at(x, y);
            QMouseEvent press(QEvent::MouseButtonPress, at, label.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton, {});
            QMouseEvent release(QEvent::MouseButtonRelease, at, label.mapToGlobal(at), Qt::LeftButton, {}, {});
            QApplication::sendEvent(&label, &press);
            QApplication::sendEvent(&label, &release);
        }
}

// What the box shows: each label plain, opening no link, its text the characters given.
void expectPlain(QMessageBox& box, const QString& text, const QString& informative, Opened& opened) {
    const auto* main = box.findChild<QLabel*>("qt_msgbox_label");
    auto* info = box.findChild<QLabel*>("qt_msgbox_informativelabel");
    ASSERT_NE(main, nullptr);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(main->text(), text);
    EXPECT_EQ(info->text(), informative);
    for (QLabel* label : {const_cast<QLabel*>(main), info}) {
        SCOPED_TRACE(label->objectName().toStdString());
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
        EXPECT_FALSE(label->textInteractionFlags() & (Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard));
        int activated = 0;
        QObject::connect(label, &QLabel::linkActivated, label, [&] { ++activated; });
        clickAcross(*label);
        QCoreApplication::processEvents();
        EXPECT_EQ(activated, 0);
    }
    EXPECT_TRUE(opened.urls.isEmpty()) << opened.urls.value(0).toString().toStdString();
}

TEST(PlainTextBoxesTest, TheProvisioningOutcomeShowsTheServersTextAsOneLineOfCharacters) {
    Opened opened;
    ShellWindows windows;
    bool closed = false;
    windows.showProvisionOutcome(kHostile, [&] { closed = true; });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(within(5000, [&] { return (box = shownBox()) != nullptr; }));
    // The line break is one blank, the direction override is gone, the markup is characters.
    expectPlain(*box, QString::fromUtf8("Talvane Phone — Provisioning"),
                "Provisioned extension <b>302</b> <a href=\"file:///etc/passwd\">Open your new settings</a> exe.txt.",
                opened);
    box->button(QMessageBox::Ok)->click();
    EXPECT_TRUE(within(5000, [&] { return closed; }));
}

// The recordings' alerts and the application's warnings set their texts through the shared
// box: a file name or server text in either of its texts stays characters.
TEST(PlainTextBoxesTest, EveryTextOfTheSharedPlainBoxIsPlain) {
    Opened opened;
    QMessageBox box(QMessageBox::Warning, "Talvane Phone", {});
    const QString link = "<a href=\"https://127.0.0.1:9/x\">call-<i>201</i>.wav</a>";
    plainbox::setTexts(box, link, link);
    box.show();
    ASSERT_TRUE(within(5000, [&] { return box.isVisible(); }));
    expectPlain(box, link, link, opened);
    // Set again (a box reused for the next text) it stays plain.
    plainbox::setTexts(box, "<b>again</b>", "<a href=\"file:///\">again</a>");
    expectPlain(box, "<b>again</b>", "<a href=\"file:///\">again</a>", opened);
}

// The user defaults under both names end 0600 in 0700 folders, those there before at 0644
// included, and stay so when Qt rewrites them.
TEST(PlainTextBoxesTest, TheUserDefaultsAreTheUsersAlone) {
    const QString named = QSettings().fileName();
    const QString counters = QSettings("TalvanePhone", "TalvanePhone").fileName();
    QDir().mkpath(QFileInfo(named).absolutePath());
    QFile::setPermissions(QFileInfo(named).absolutePath(), QFileDevice::Permissions(0x7755));
    QFile old(named);
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    old.write("[General]\nx=1\n");
    old.close();
    ASSERT_TRUE(old.setPermissions(QFileDevice::Permissions(0x6644)));
    QFile::remove(counters);

    Application::protectUserDefaults();
    {
        QSettings a;
        a.setValue("written", 1);
        QSettings b("TalvanePhone", "TalvanePhone");
        b.setValue("tvp_seenMessageIds", QStringList{"m1"});
    }
    for (const QString& path : {named, counters}) {
        SCOPED_TRACE(path.toStdString());
        ASSERT_TRUE(QFile::exists(path));
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                                                QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
        const QFileDevice::Permissions file = QFile::permissions(path);
        EXPECT_EQ(file & others, QFileDevice::Permissions());
        EXPECT_EQ(file & (QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner),
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        EXPECT_EQ(QFile::permissions(QFileInfo(path).absolutePath()) & others, QFileDevice::Permissions());
    }
}

}  // namespace

#include "plaintext_boxes_test.moc"
