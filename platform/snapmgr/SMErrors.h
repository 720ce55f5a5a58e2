// Error codes that the snapshot manager leaves in a record (getErrorCode)
// and in its client (getErrCode).
#pragma once

enum ZXSMError {
    ZXSM_OK = 0,
    // No snapshot manager is reachable.
    ZXSM_ERR_NO_MANAGER = 60001,
    // The request names nothing the manager keeps, or is malformed.
    ZXSM_ERR_BAD_REQUEST = 60002,
    ZXSM_ERR_NOT_FOUND = 60003,
    // A volume is served by no array.
    ZXSM_ERR_NO_ARRAY = 60004,
    // The array could not copy or remove the files of a volume.
    ZXSM_ERR_STORAGE = 60005,
    // The mount path names another server, an unknown host or a wrong account.
    ZXSM_ERR_MOUNT_PATH = 60006,
    // Virtual machines are still registered on a mounted snapshot.
    ZXSM_ERR_IN_USE = 60007,
    ZXSM_ERR_NOT_MOUNTED = 60008,
    ZXSM_ERR_ALREADY_MOUNTED = 60009,
    // The snapshot is already mounted by the coordinator node.
    ZXSM_ERR_MOUNTED_BY_COORDINATOR = 60014,
    // The snapshot is mounted to a different proxy.
    ZXSM_ERR_MOUNTED_TO_OTHER_PROXY = 60206,
    ZXSM_ERR_MOUNT_FAILED = 60207,
    // The volume is reserved.
    ZXSM_ERR_VOLUME_RESERVED = 60214,
    ZXSM_ERR_LIVE_MOUNT_FAILED = 60246,
    ZXSM_ERR_PROXYLESS_VALIDATION = 60364
};
