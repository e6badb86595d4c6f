#pragma once

#include <QDialog>
#include <QIcon>
#include <QPointer>
#include <QUrl>

#include <functional>

class QFrame;
class QLabel;
class QPushButton;

/// "About": the program's name and version, a disclaimer, the maker's
/// e-mail link and web address. The two link labels turn red under the
/// pointer and black again over the box's own surface.
class frmAbout : public QDialog
{
    Q_OBJECT

public:
    /// `icon` shows at the top left and as the window icon; the
    /// application's window icon when null.
    explicit frmAbout(const QIcon &icon = QIcon(), QWidget *parent = nullptr);
    ~frmAbout() override;

    /// Shows the box modally; an open one is brought forward instead.
    static int showModal(QWidget *parent, const QIcon &icon = QIcon());
    /// Shows the box without blocking (deleted when it closes); an open one
    /// is brought forward instead. Returns the box shown.
    static frmAbout *showModeless(QWidget *parent, const QIcon &icon = QIcon());
    /// The box that is open now, if any.
    static frmAbout *openInstance();

    /// Replaces what opens the e-mail link (the desktop's default handler);
    /// an empty function restores it. For tests.
    static void setLinkOpener(std::function<void(const QUrl &)> opener);
    /// The maker's e-mail link that a click on `lblCopy` opens.
    static QUrl mailLink();

protected:
    void mouseMoveEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void Form_Load();
    void lblCopy_Click();
    void bringForward();

    QLabel *picIcon;
    QLabel *lblTitle;
    QLabel *lblVersion;
    QLabel *lblDisclaimer;
    QLabel *lblCopy;
    QLabel *lblWeb;
    QFrame *Line1_0;
    QFrame *Line1_1;
    QPushButton *cmdOK;

    static QPointer<frmAbout> s_open;
};
