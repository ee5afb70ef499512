# gui_session_uids: the uid of each user with a GUI session, one a line. One loginwindow
# process runs per session (fast user switching included); system accounts (below 500) are
# left out.
gui_session_uids() {
    for uid in $(/bin/ps -axo uid=,comm= | /usr/bin/awk '$2 ~ /loginwindow$/ { print $1 }' | /usr/bin/sort -u); do
        [ "$uid" -ge 500 ] 2>/dev/null && echo "$uid"
    done
    return 0
}
