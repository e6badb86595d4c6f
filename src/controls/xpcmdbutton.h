#pragma once

#include <QFont>
#include <QImage>
#include <QWidget>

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
    QFont Font() const;
    void setFont(const QFont &vNewFont);

    /// The persistent face image the widget shows (for tests and tools).
    const QImage &faceImage() const;
    /// The cell the face image was last painted from.
    int paintedCell() const;
    QLabel *captionLabel() const;

    void RedrawFace();
    void PaintFace(qint16 cell);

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
    // implementation's choice of event overrides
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

    qint32 m_state = 0;
    qint16 FaceIndex = 0;
    int m_paintedCell = -1;
    QFont m_font;
    QImage m_face;
    QLabel *lbl;
    QTimer *Timer1;
};
