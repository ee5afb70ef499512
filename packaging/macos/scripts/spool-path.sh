# spool_path_folders: the folders of the spool path that the package owns, from the top, one a
# line: those below the deepest root-owned sticky folder on the path (/Users/Shared, writable by
# everyone), or the spool folder alone when there is none. The backend refuses a spool folder
# whose parents someone else could rename or replace, so each of them must be root's.
spool_path_folders() {
    owned=""
    path=""
    below=0
    rest=${spool#/}
    while [ -n "$rest" ]; do
        part=${rest%%/*}
        if [ "$part" = "$rest" ]; then rest=""; else rest=${rest#*/}; fi
        path="$path/$part"
        if [ ! -L "$path" ] && [ -n "$(/usr/bin/find "$path" -maxdepth 0 -type d -user root -perm -1002 2>/dev/null)" ]; then
            owned=""
            below=1
        elif [ "$below" = 1 ]; then
            owned="$owned $path"
        fi
    done
    [ -n "$owned" ] || owned=$spool
    for folder in $owned; do echo "$folder"; done
}

# secure_spool_path (as root): a folder of ours that someone else made first (or a link, or a
# file in its place) is moved aside, so that the package's own root-owned folder takes its place.
secure_spool_path() {
    for folder in $(spool_path_folders); do
        if [ -L "$folder" ] || { [ -e "$folder" ] && { [ ! -d "$folder" ] || [ ! -O "$folder" ]; }; }; then
            aside="$folder.moved-by-kestrova-$(/bin/date +%Y%m%d%H%M%S)"
            /bin/mv "$folder" "$aside" && echo "Kestrova: $folder was not root's; moved to $aside"
        fi
    done
}
