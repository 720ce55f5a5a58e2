#include "proxy/VMFSSanInfo.h"

VMFSSanInfo::VMFSSanInfo() {}

VMFSSanInfo::~VMFSSanInfo() {}

bool VMFSSanInfo::IsDiscovered() { return false; }

bool VMFSSanInfo::Discovery() { return false; }

bool VMFSSanInfo::GetFirstDatastore(std::string&, std::string&) { return false; }

bool VMFSSanInfo::GetNextDatastore(std::string&, std::string&) { return false; }

bool VMFSSanInfo::GetDatastoreDisks(const std::string&, std::list<std::string>&, bool&, int&) { return false; }
