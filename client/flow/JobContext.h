#pragma once

#include <QByteArray>

class JobLog;
class KS_Common;
class KS_Config;
class KS_Init;
class KS_Upload;

// What the one job of a run is done with, created once (in main, or by a test) and handed by
// constructor to whatever needs it: the job's state and file, the settings, the credential
// cipher and the server's address, the job's log and the server protocol.
struct JobContext
{
    KS_Init &Init;
    KS_Config &Config;
    KS_Common &Common;
    JobLog &Log;
    KS_Upload &Upload;
    // Only job files inside this folder (the print backend's spool folder) are renamed or
    // deleted; anything else is the user's own file.
    QByteArray SpoolFolder;
};
