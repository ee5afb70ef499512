#pragma once

// Running a program to its end in tests.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace TestProcess {

struct Run
{
    int exitCode = -1; // -1 when it did not start, crashed or ran out of time
    QByteArray out;    // standard output (and standard error when merged)
    QByteArray err;
};

// Runs the program with `input` on its standard input, then end of input. One that runs past
// the timeout is killed; its output so far is kept, with why it ended.
inline Run RunProgram(const QString &program, const QStringList &args,
                      const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(),
                      const QByteArray &input = {}, int timeoutMs = 60000,
                      QProcess::ProcessChannelMode channels = QProcess::SeparateChannels)
{
    const bool merged = channels == QProcess::MergedChannels;
    Run run;
    QByteArray &why = merged ? run.out : run.err; // where a failure to run is told
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(channels);
    process.start(program, args);
    if (!process.waitForStarted(timeoutMs)) {
        why = "did not start: " + process.errorString().toUtf8();
        return run;
    }
    process.write(input);
    process.closeWriteChannel();
    const bool finished = process.waitForFinished(timeoutMs);
    if (!finished) {
        process.kill();
        process.waitForFinished();
    }
    run.out = process.readAllStandardOutput();
    if (!merged)
        run.err = process.readAllStandardError();
    if (!finished)
        why += "\ndid not finish within " + QByteArray::number(timeoutMs) + " ms";
    else if (process.exitStatus() == QProcess::NormalExit)
        run.exitCode = process.exitCode();
    return run;
}

} // namespace TestProcess
