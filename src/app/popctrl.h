#pragma once

#include "mailheader.h"
#include "mailsession.h"
#include "serveraddress.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QWidget>

class MailSession;
class QButtonGroup;
class QCheckBox;
class QFrame;
class QLabel;
class QLineEdit;
class QRadioButton;

/// One mail account's strip: tick box, coloured badge with the message
/// count, account name, status line and the three job buttons. A view of
/// its account: it shows what the account's session says and counts, hands
/// it the job chosen with its buttons, and hands out its headers. It owns no
/// session.
class PopCtrl : public QWidget
{
    Q_OBJECT
public:
    explicit PopCtrl(QWidget *parent = nullptr);
    ~PopCtrl() override;

    QString AccountName() const;
    void setAccountName(const QString &name);
    /// The strip's number (1 to 6) in accessible names while it has no
    /// account name: "Check account 3".
    void setAccountNumber(int number);
    qint16 TotalMails() const;
    void setTotalMails(qint16 count);
    /// The tick: 0, 1 or 2 (greyed). Not the widget's enabled state.
    qint16 Enabled() const;
    /// Sets the tick and selects "Get Headers" for a tick, clears it for 0.
    void setEnabled(qint16 tick);
    /// Badge colour, red in the low byte, then green, then blue.
    quint32 Color() const;
    void setColor(quint32 color);
    void StopIt();
    /// Copies record `nMailno` into the outputs; leaves them untouched when
    /// there is no such record.
    void OpenMail(qint16 nMailno, QString &Subject, QString &From, QString &sDate, QString &Body) const;
    /// Record `nMailno`, or nullptr when there is none.
    const MailHeader *record(qint16 nMailno) const;
    bool SessionClosed() const;

    /// The session whose status, count and records the strip shows: its
    /// account's; nullptr until it is given one.
    MailSession *session() const { return m_active; }
    /// Shows `session` from now on (its account's session changed); not
    /// owned.
    void showSession(MailSession *session);

    /// The designed size of a strip.
    QSize sizeHint() const override;

    /// The status line's whole text; setLblInfo() is also how the check
    /// cycle shows its own texts.
    QString lblInfo() const;
    void setLblInfo(const QString &text);
    QString lblMailNo() const;
    void setLblMailNo(const QString &text);
    int Checked() const;
    bool optGet() const;
    bool optDel() const;
    bool optDelAll() const;
    QString txtDelNo() const;
    /// The job the buttons and the number box choose: none checked counts
    /// only.
    MailJob job() const;
    int deleteNumber() const;

signals:
    void Click();
    void DblClick();
    void Done();
    /// A property was set; carries its name ("AccountName", ...).
    void propertyChanged(const QString &name);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    /// Shows the status text now or, when it was shown very recently, a
    /// little later.
    void infoChanged();
    void showInfo();
    /// The names a screen reader reads: "Check <account>", "<n> messages".
    void updateAccessibleNames();
    /// The status line's text as its accessible description, and the event
    /// that tells a screen reader it changed.
    void announceStatus();

    static constexpr qint64 InfoRepaintMs = 50;

    /// Adds a session's end, start, status and count to the strip's.
    void adopt(MailSession *session);
    /// Hands a changed job to a session running now.
    void jobChanged();

    MailSession *m_active = nullptr;
    /// The whole status text, the cycle's or that of the session that spoke
    /// last; the label shows what fits of it.
    const QString &infoText() const;
    QString m_infoText;
    const MailSession *m_infoFrom = nullptr;
    QTimer m_infoTimer;
    QElapsedTimer m_infoShown;
    // Controls are created by the implementation.
    QCheckBox *m_checked = nullptr;
    QFrame *m_frame = nullptr;
    QWidget *m_circle = nullptr;
    QLabel *m_mailNo = nullptr;
    QLabel *m_accountName = nullptr;
    QLabel *m_info = nullptr;
    QRadioButton *m_optGet = nullptr;
    QRadioButton *m_optDel = nullptr;
    QLineEdit *m_delNo = nullptr;
    QRadioButton *m_optDelAll = nullptr;
    QButtonGroup *m_jobs = nullptr;
    quint32 m_color = 0x0000FF;
    int m_number = 1;
    // The label a left press began on; its release inside is a Click.
    QObject *m_pressedOn = nullptr;
};
