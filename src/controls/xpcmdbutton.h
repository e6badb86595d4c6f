#pragma once

#include "pictureclip.h"

#include <QFont>
#include <QImage>
#include <QWidget>

class PropertyBag;
class QLabel;
class QTimer;

/// A flat push button drawn from five face pictures (resting, pressed,
/// disabled, hover, default look) by nine-slice stretching, with a centred
/// caption and a 250 ms hover check that notices when the pointer leaves.
class xpcmdbutton : public QWidget
{
    Q_OBJECT
public:
    explicit xpcmdbutton(QWidget *parent = nullptr);
    ~xpcmdbutton() override;

    /// 0 resting look, 1 default look; other values keep the last look.
    qint32 State() const;
    void setState(qint32 vNewValue);
    bool Enabled() const;
    /// Hides QWidget::setEnabled on purpose: also repaints and greys the caption.
    void setEnabled(bool New_Enabled);
    QString Caption() const;
    void setCaption(const QString &vNewCaption);
    /// The font last assigned through setFont(), else the widget's font.
    QFont Font() const;
    void setFont(const QFont &vNewFont);

    /// The persistent face image the widget shows (for tests and tools).
    const QImage &faceImage() const;
    /// The cell the face image was last painted from.
    int paintedCell() const;
    QLabel *captionLabel() const;
    /// The hover timer (for tests: whether the hover check is running).
    QTimer *hoverTimer() const;

    void RedrawFace();
    void PaintFace(qint16 cell);

    /// A new instance placed in a container: Enabled true, Caption the name
    /// the container knows the control by, Font the container's font, each
    /// through its property. Both values become the defaults for persistence.
    void InitProperties(const QString &containerName, const QFont &containerFont);
    /// Saves "State", "Enabled", "Caption", "Font" in this order; a value
    /// equal to its default is left out.
    void WriteProperties(PropertyBag &PropBag) const;
    /// Loads "State", "Enabled", "Caption", "Font" through the properties.
    void ReadProperties(const PropertyBag &PropBag);
    /// The defaults of Caption and Font: the container's name for the control
    /// (objectName() unless InitProperties or setAmbient gave one) and the
    /// container's font (the parent's font unless given).
    void setAmbient(const QString &containerName, const QFont &containerFont);
    QString ambientName() const;
    QFont ambientFont() const;

    /// The face picture holder: five 18 by 21 cells.
    PictureClip pc;

signals:
    void Click();
    void KeyDown(qint16 KeyCode, qint16 Shift);
    void KeyPress(qint16 KeyAscii);
    void KeyUp(qint16 KeyCode, qint16 Shift);
    void MouseDown(qint16 Button, qint16 Shift, float X, float Y);
    void MouseMove(qint16 Button, qint16 Shift, float X, float Y);
    void MouseUp(qint16 Button, qint16 Shift, float X, float Y);
    void MouseOut();
    void propertyChanged(const QString &name);

protected:
    bool event(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;

private:
    void resizeSteps();
    void hoverCheck();
    void updateCaptionColour();
    /// Mouse handling shared by the control and its caption; `pos` is in the
    /// receiver's coordinates, `receiver` is this or lbl.
    void handleMouse(QWidget *receiver, QMouseEvent *event);

    qint32 m_state = 0;
    qint16 FaceIndex = 0;
    int m_paintedCell = -1;
    QFont m_font;
    bool m_fontSet = false;
    QString m_ambientName;
    QFont m_ambientFont;
    bool m_hasAmbientName = false;
    bool m_hasAmbientFont = false;
    bool m_settingEnabled = false;
    // Click needs a left press on the control or its caption first; the press
    // of a double-click raises no second Click.
    bool m_leftPressed = false;
    bool m_doubleClickPress = false;
    QImage m_face;
    QLabel *lbl;
    QTimer *Timer1;
};
