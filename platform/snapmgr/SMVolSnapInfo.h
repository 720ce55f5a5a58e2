// Request and answer record of the snapshot manager's volume queries: which
// snapshot job or archive file is asked about, and the volumes it answers.
// Only the members the library uses are modelled; the client that fills it
// extends this record.
#pragma once

class SMVolSnapInfo {
public:
    SMVolSnapInfo() = default;
    SMVolSnapInfo(const SMVolSnapInfo&) = default;
    SMVolSnapInfo& operator=(const SMVolSnapInfo&) = default;
    ~SMVolSnapInfo() = default;
};
