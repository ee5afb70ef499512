#pragma once

#include <QMenuBar>
#include <QPointer>
#include <QString>
#include <functional>
#include <map>

class QAction;
class QMenu;

// File (Quit) and Edit (Options, About). The application registers its handlers on the
// items by name.
class MainMenuBar : public QMenuBar
{
    Q_OBJECT

public:
    // The one menu bar, created on first use. The print window takes it over as its own.
    static MainMenuBar *Instance();

    // The item with that object name ("FileQuit", "EditOptions", "EditAbout"), or null.
    QAction *Item(const QString &name) const;

    // The handler an item runs, by item name; true when the command was handled. Items
    // without a handler are disabled.
    using Handler = std::function<bool()>;
    static void SetHandler(const QString &itemName, Handler handler);
    static bool Run(const QString &itemName);

private:
    MainMenuBar();
    void FileMenu();
    void EditMenu();

    void AddItem(QMenu *menu, const char *name, const QString &caption, const QString &description);
    void UpdateEnabled();
    // A menu's accessible name (its caption) and description.
    static void Describe(QMenu *menu, const QString &description);

    static QPointer<MainMenuBar> s_instance;
    static std::map<QString, Handler> s_handlers;
};
