<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="es">
<context>
    <name>App</name>
    <message>
        <source>Kestrova Print v %1</source>
        <translation>Kestrova Print v %1</translation>
    </message>
</context>
<context>
    <name>JobFlow</name>
    <message>
        <source>Imprimiendo...</source>
        <translation>Printing...</translation>
    </message>
    <message>
        <source>No se ha podido imprimir porque no hay comunicación con la impresora. Su impresión ha sido almacenada en Ferulo</source>
        <translation>The job could not be printed because there is no communication with the printer. Your job has been kept in Ferulo</translation>
    </message>
    <message>
        <source>No se ha enviado archivo para imprimir en Kestrova!</source>
        <translation>No file was sent to print in Kestrova!</translation>
    </message>
    <message>
        <source>No existe archivo para imprimir en Kestrova!</source>
        <translation>The file to print in Kestrova does not exist!</translation>
    </message>
    <message>
        <source>No existe configuración de Servidor Kestrova! Haga click en Edit -&gt; Options</source>
        <translation>No Kestrova server is configured! Click Edit -&gt; Options</translation>
    </message>
    <message>
        <source>Error de Comunicación con el servidor Kestrova</source>
        <translation>Communication error with the Kestrova server</translation>
    </message>
    <message>
        <source>Sin comunicación con servidor Kestrova</source>
        <translation>No communication with the Kestrova server</translation>
    </message>
    <message>
        <source>Se reintentará automáticamente cada %1 segundos</source>
        <translation>Trying again automatically every %1 seconds</translation>
    </message>
    <message>
        <source>Reintentando...</source>
        <translation>Trying again...</translation>
    </message>
    <message>
        <source>La impresión a Kestrova ha fallado, vuelva a intentarlo más tarde</source>
        <translation>Printing to Kestrova has failed, please try again later</translation>
    </message>
    <message>
        <source>Esperando a recibir el archivo en Kestrova...</source>
        <translation>Waiting for Kestrova to receive the file...</translation>
    </message>
    <message>
        <source>La contraseña guardada no se puede leer. Vuelva a introducirla en Edit -&gt; Options.</source>
        <translation>The stored password cannot be read. Enter it again in Edit -&gt; Options.</translation>
    </message>
</context>
<context>
    <name>KestrovaMessage</name>
    <message>
        <source>Kestrova Message</source>
        <translation>Kestrova Message</translation>
    </message>
    <message>
        <source>Aceptar</source>
        <translation>OK</translation>
    </message>
    <message>
        <source>Cierra el mensaje.</source>
        <translation>Closes the message.</translation>
    </message>
    <message>
        <source>Mensaje</source>
        <translation>Message</translation>
    </message>
    <message>
        <source>El mensaje de Kestrova Print.</source>
        <translation>The message from Kestrova Print.</translation>
    </message>
</context>
<context>
    <name>KestrovaOptions</name>
    <message>
        <source>Configuración guardada. Sus cambios tendrán efecto en la siguiente impresión</source>
        <translation>Settings saved. Your changes take effect with the next print job</translation>
    </message>
    <message>
        <source>No se ha podido guardar la Configuración. Debe ser administrador para poder cambiar los datos.</source>
        <translation>The settings could not be saved. You must be an administrator to change them.</translation>
    </message>
    <message>
        <source>No se ha podido guardar la Configuración. El archivo de configuración actual no se puede leer: corríjalo o bórrelo y vuelva a intentarlo.</source>
        <translation>The settings could not be saved. The current settings file cannot be read: correct or delete it and try again.</translation>
    </message>
    <message>
        <source>La contraseña es demasiado larga. No se ha guardado la Configuración.</source>
        <translation>The password is too long. The settings were not saved.</translation>
    </message>
    <message>
        <source>El puerto debe ser un número entre 1 y 65535, o quedar vacío. No se ha guardado la Configuración.</source>
        <translation>The port must be a number from 1 to 65535, or empty. The settings were not saved.</translation>
    </message>
    <message>
        <source>Valor fijado por el administrador en la configuración del equipo (%1).</source>
        <translation>Value set by the administrator in this computer&apos;s settings (%1).</translation>
    </message>
    <message>
        <source>Las Credenciales por defecto son parámetros opcionales. Se debe configurar si se desea autenticar las impresiones siempre con el mismo usuario y contraseña y sin que el sistema nos pida usuario ni contraseña.</source>
        <translation>The default credentials are optional. Set them to sign every print job in with the same user and password, without being asked for a user or password.</translation>
    </message>
    <message>
        <source>Kestrova Options</source>
        <translation>Kestrova Options</translation>
    </message>
    <message>
        <source>Servidor Kestrova</source>
        <translation>Kestrova server</translation>
    </message>
    <message>
        <source>La dirección y el puerto del servidor de impresión.</source>
        <translation>The address and port of the print server.</translation>
    </message>
    <message>
        <source>Dirección IP</source>
        <translation>IP address</translation>
    </message>
    <message>
        <source>La dirección del servidor de impresión Kestrova.</source>
        <translation>The address of the Kestrova print server.</translation>
    </message>
    <message>
        <source>Puerto</source>
        <translation>Port</translation>
    </message>
    <message>
        <source>El puerto del servidor de impresión; vacío para el de siempre.</source>
        <translation>The port of the print server; empty for the usual one.</translation>
    </message>
    <message>
        <source>Puerto:</source>
        <translation>Port:</translation>
    </message>
    <message>
        <source>Credenciales por defecto</source>
        <translation>Default credentials</translation>
    </message>
    <message>
        <source>Usuario:</source>
        <translation>User:</translation>
    </message>
    <message>
        <source>Password:</source>
        <translation>Password:</translation>
    </message>
    <message>
        <source>Usuario</source>
        <translation>User</translation>
    </message>
    <message>
        <source>El usuario con el que se inicia la sesión en la página de Kestrova.</source>
        <translation>The user signed in on the Kestrova page.</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Password</translation>
    </message>
    <message>
        <source>La contraseña de ese usuario; no se muestra.</source>
        <translation>That user&apos;s password; it is not shown.</translation>
    </message>
    <message>
        <source>Valores fijados</source>
        <translation>Locked values</translation>
    </message>
    <message>
        <source>Los valores que el administrador ha fijado y que aquí no se pueden cambiar.</source>
        <translation>The values the administrator has set, which cannot be changed here.</translation>
    </message>
    <message>
        <source>Certificado del servidor</source>
        <translation>Server certificate</translation>
    </message>
    <message>
        <source>El archivo de la autoridad de certificación con que se comprueba el servidor.</source>
        <translation>The certificate authority file the server is checked against.</translation>
    </message>
    <message>
        <source>Guardar Opciones</source>
        <translation>Save Options</translation>
    </message>
    <message>
        <source>Guarda los valores y cierra la ventana. Escape la cierra sin guardar.</source>
        <translation>Saves the values and closes the window. Escape closes it without saving.</translation>
    </message>
    <message>
        <source>Dirección IP:</source>
        <translation>IP address:</translation>
    </message>
    <message>
        <source>Fijado por el administrador: %1</source>
        <translation>Set by the administrator: %1</translation>
    </message>
    <message>
        <source>CA del servidor (fijada): %1</source>
        <translation>Server CA (locked): %1</translation>
    </message>
    <message>
        <source>CA del servidor: %1</source>
        <translation>Server CA: %1</translation>
    </message>
</context>
<context>
    <name>KestrovaPrint</name>
    <message>
        <source>Imprimiendo a Servidor Kestrova:</source>
        <translation>Printing to Kestrova server:</translation>
    </message>
    <message>
        <source>Archivo recibido en Kestrova</source>
        <translation>File received by Kestrova</translation>
    </message>
    <message>
        <source>Kestrova Print</source>
        <translation>Kestrova Print</translation>
    </message>
    <message>
        <source>Estado del envío</source>
        <translation>Upload status</translation>
    </message>
    <message>
        <source>Dice si el archivo se está enviando a Kestrova o si Kestrova ya lo ha recibido.</source>
        <translation>Says whether the file is being sent to Kestrova or Kestrova has received it.</translation>
    </message>
    <message>
        <source>Progreso del envío</source>
        <translation>Upload progress</translation>
    </message>
    <message>
        <source>Parte del archivo enviada a Kestrova, en porcentaje.</source>
        <translation>How much of the file has been sent to Kestrova, in percent.</translation>
    </message>
    <message>
        <source>Página de Kestrova</source>
        <translation>Kestrova page</translation>
    </message>
    <message>
        <source>La página del servidor donde se inicia la sesión y se libera la impresión.</source>
        <translation>The server&apos;s page where you sign in and release the print job.</translation>
    </message>
    <message>
        <source>Aviso</source>
        <translation>Notice</translation>
    </message>
    <message>
        <source>Lo que ocurre con la impresión.</source>
        <translation>What is happening with the print job.</translation>
    </message>
    <message>
        <source>Reintento</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>Cuándo se vuelve a intentar la comunicación con el servidor.</source>
        <translation>When the client tries the server again.</translation>
    </message>
    <message>
        <source>Cargando</source>
        <translation>Loading</translation>
    </message>
    <message>
        <source>Se espera a la página del servidor.</source>
        <translation>Waiting for the server&apos;s page.</translation>
    </message>
</context>
<context>
    <name>MainMenuBar</name>
    <message>
        <source>&amp;File</source>
        <translation>&amp;File</translation>
    </message>
    <message>
        <source>Terminar Kestrova Print.</source>
        <translation>Quit Kestrova Print.</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Quit</translation>
    </message>
    <message>
        <source>Termina Kestrova Print.</source>
        <translation>Quits Kestrova Print.</translation>
    </message>
    <message>
        <source>&amp;Edit</source>
        <translation>&amp;Edit</translation>
    </message>
    <message>
        <source>Las opciones y la versión de Kestrova Print.</source>
        <translation>The options and the version of Kestrova Print.</translation>
    </message>
    <message>
        <source>&amp;Options</source>
        <translation>&amp;Options</translation>
    </message>
    <message>
        <source>Abre las opciones: el servidor de impresión y las credenciales.</source>
        <translation>Opens the options: the print server and the credentials.</translation>
    </message>
    <message>
        <source>About</source>
        <translation>About</translation>
    </message>
    <message>
        <source>Muestra la versión de Kestrova Print.</source>
        <translation>Shows the version of Kestrova Print.</translation>
    </message>
    <message>
        <source>Menú</source>
        <translation>Menu</translation>
    </message>
    <message>
        <source>Los menús File y Edit de Kestrova Print.</source>
        <translation>The File and Edit menus of Kestrova Print.</translation>
    </message>
</context>
<context>
    <name>StoredPassword</name>
    <message>
        <source>La contraseña se ha guardado en el llavero del sistema.</source>
        <translation>The password has been saved in the system keychain.</translation>
    </message>
    <message>
        <source>La contraseña se ha guardado cifrada en el archivo de configuración.</source>
        <translation>The password has been saved encrypted in the settings file.</translation>
    </message>
</context>
</TS>
