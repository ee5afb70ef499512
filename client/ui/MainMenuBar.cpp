#include "MainMenuBar.h"

#include <QAction>
#include <QMenu>

QPointer<MainMenuBar> MainMenuBar::s_instance;
std::map<QString, MainMenuBar::Handler> MainMenuBar::s_handlers;

MainMenuBar *MainMenuBar::Instance()
{
    if (!s_instance)
        s_instance = new MainMenuBar;
    return s_instance;
}

MainMenuBar::MainMenuBar()
{
    setObjectName(QStringLiteral("MainMenuBar"));
    FileMenu();
    EditMenu();
    UpdateEnabled();
}

void MainMenuBar::FileMenu()
{
    QMenu *file = addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("FileMenu"));
    AddItem(file, "FileQuit", QStringLiteral("&Quit"));
    QAction *quit = Item(QStringLiteral("FileQuit"));
    // Ctrl+Q, which is Cmd+Q on macOS; there it moves into the application menu.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
}

void MainMenuBar::EditMenu()
{
    QMenu *edit = addMenu(QStringLiteral("&Edit"));
    edit->setObjectName(QStringLiteral("EditMenu"));
    AddItem(edit, "EditOptions", QStringLiteral("&Options"));
    Item(QStringLiteral("EditOptions"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    AddItem(edit, "EditAbout", QStringLiteral("About"));
}

void MainMenuBar::AddItem(QMenu *menu, const char *name, const QString &caption)
{
    QAction *item = menu->addAction(caption);
    const QString itemName = QLatin1String(name);
    item->setObjectName(itemName);
    // Stays in its own menu on macOS too, unless a role says otherwise.
    item->setMenuRole(QAction::NoRole);
    connect(item, &QAction::triggered, item, [itemName] { Run(itemName); });
}

QAction *MainMenuBar::Item(const QString &name) const
{
    return findChild<QAction *>(name);
}

void MainMenuBar::UpdateEnabled()
{
    for (QAction *item : findChildren<QAction *>()) {
        if (!item->objectName().isEmpty() && !item->menu())
            item->setEnabled(s_handlers.count(item->objectName()) > 0);
    }
}

void MainMenuBar::SetHandler(const QString &itemName, Handler handler)
{
    if (handler)
        s_handlers[itemName] = std::move(handler);
    else
        s_handlers.erase(itemName);
    if (s_instance)
        s_instance->UpdateEnabled();
}

bool MainMenuBar::Run(const QString &itemName)
{
    const auto found = s_handlers.find(itemName);
    if (found == s_handlers.end())
        return false;
    // A copy: the handler may replace itself while it runs.
    const Handler handler = found->second;
    return handler();
}
