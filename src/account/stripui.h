#pragma once

#include <QString>

/// What a session reads and writes on the strip it belongs to: the status
/// line, the badge, the tick and the job chosen with the option buttons.
/// The account strip widget implements it; StripModel is the plain version.
class StripUi
{
public:
    virtual ~StripUi() = default;

    virtual QString lblInfo() const = 0;
    virtual void setLblInfo(const QString &text) = 0;
    /// Adds one character to the status line (the progress of a fetch);
    /// a strip that keeps the text on its own can do so without copying it.
    virtual void appendLblInfo(QChar c) { setLblInfo(lblInfo() + c); }
    virtual QString lblMailNo() const = 0;
    virtual void setLblMailNo(const QString &text) = 0;
    /// The tick: 0 unticked, 1 ticked, 2 greyed.
    virtual int Checked() const = 0;
    virtual bool optGet() const = 0;
    virtual bool optDel() const = 0;
    virtual bool optDelAll() const = 0;
    virtual QString txtDelNo() const = 0;
};

/// A strip without widgets.
class StripModel : public StripUi
{
public:
    QString lblInfo() const override { return info; }
    void setLblInfo(const QString &text) override { info = text; }
    QString lblMailNo() const override { return mailNo; }
    void setLblMailNo(const QString &text) override { mailNo = text; }
    int Checked() const override { return checked; }
    bool optGet() const override { return get; }
    bool optDel() const override { return del; }
    bool optDelAll() const override { return delAll; }
    QString txtDelNo() const override { return delNo; }

    QString info;
    QString mailNo;
    int checked = 1;
    bool get = true;
    bool del = false;
    bool delAll = false;
    QString delNo;
};
