#pragma once

#include <QDialog>

// A dialog of the client: its button is the default button and never a cancel button, so
// Return presses it and Escape closes nothing.
class FixedDialog : public QDialog
{
    Q_OBJECT

public:
    using QDialog::QDialog;

protected:
    void keyPressEvent(QKeyEvent *event) override;
};
