/*
 * Builds one application-wide menu bar whose File and Edit items are found and run by object name.
 * Handlers live in a static map apart from any menu bar, so they can be set before the bar exists
 * and survive its replacement. SetHandler and the constructor both call UpdateEnabled, which
 * enables each named item that has a handler and disables the rest. Triggering an item calls Run
 * with its name, which looks up the handler at that moment.
 */
#include "MainMenuBar.h"

#include <QAction>
#include <QMenu>

// Resets to null when the menu bar is deleted, so Instance then builds a fresh one.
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
    setAccessibleName(tr("Menú"));
    setAccessibleDescription(tr("Los menús File y Edit de Kestrova Print."));
    FileMenu();
    EditMenu();
    // Applies handlers registered before this bar existed; an item without one starts disabled.
    UpdateEnabled();
}

void MainMenuBar::FileMenu()
{
    QMenu *file = addMenu(tr("&File"));
    file->setObjectName(QStringLiteral("FileMenu"));
    Describe(file, tr("Terminar Kestrova Print."));
    AddItem(file, "FileQuit", tr("&Quit"), tr("Termina Kestrova Print."));
    QAction *quit = Item(QStringLiteral("FileQuit"));
    // Ctrl+Q, which is Cmd+Q on macOS; there it moves into the application menu.
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Set after AddItem, which gave every item NoRole; this role overrides it.
    quit->setMenuRole(QAction::QuitRole);
}

void MainMenuBar::EditMenu()
{
    QMenu *edit = addMenu(tr("&Edit"));
    edit->setObjectName(QStringLiteral("EditMenu"));
    Describe(edit, tr("Las opciones y la versión de Kestrova Print."));
    AddItem(edit, "EditOptions", tr("&Options"),
            tr("Abre las opciones: el servidor de impresión y las credenciales."));
    Item(QStringLiteral("EditOptions"))->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_O));
    AddItem(edit, "EditAbout", tr("About"), tr("Muestra la versión de Kestrova Print."));
}

void MainMenuBar::Describe(QMenu *menu, const QString &description)
{
    // The caption without its mnemonic marker: "&File" is read as "File".
    menu->setAccessibleName(menu->title().remove(QLatin1Char('&')));
    menu->setAccessibleDescription(description);
    menu->menuAction()->setStatusTip(description);
    menu->menuAction()->setWhatsThis(description);
}

void MainMenuBar::AddItem(QMenu *menu, const char *name, const QString &caption,
                          const QString &description)
{
    QAction *item = menu->addAction(caption);
    // Qt's accessible menu item has no description of its own: the item's help says it.
    item->setStatusTip(description);
    item->setWhatsThis(description);
    const QString itemName = QLatin1String(name);
    item->setObjectName(itemName);
    // Stays in its own menu on macOS too, unless a role says otherwise.
    item->setMenuRole(QAction::NoRole);
    // The handler is looked up when the item is triggered, not when it is connected, so a later
    // SetHandler takes effect. The item is the context object, so the connection ends with it.
    connect(item, &QAction::triggered, item, [itemName] { Run(itemName); });
}

QAction *MainMenuBar::Item(const QString &name) const
{
    return findChild<QAction *>(name);
}

void MainMenuBar::UpdateEnabled()
{
    for (QAction *item : findChildren<QAction *>()) {
        // Skips each menu's own action and unnamed actions, which no handler could match.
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
