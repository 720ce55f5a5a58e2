#include "common/VMInfoErrorArms.h"

namespace VMInfoErrorCatalogue {
namespace Arms {
namespace {
// Codes 100 to 199.
constexpr SArmRow c_rows[] = {
    {100, c_any,
     "Disk Standard Inquiry Type is Empty. Please check the ESX-server storage "
     "connection and try again after a vCenter Refresh operation on the relevant "
     "Storage Adapter.",
     {}, 0x5B0001A7, {}},
    {101, c_any,
     "VSS resource allocation failed while processing the operation. The job will go "
     "to pending state and will be retried.",
     {}, 0x5B0000C5, {}},
    {102, c_any,
     "The writer did not responded to the GatherWriterStatus call. The writer may "
     "either have terminated or it may be stuck. Check the System and Application "
     "event logs for more information. The job will go to pending state and will be "
     "retried.",
     {}, 0x5B0000C6, {}},
    {103, c_any,
     "Writer status is not available for one or more writers.  A writer may have "
     "reached the limit to the number of available backup-restore session states. The "
     "job will go to pending state and will be retried.",
     {}, 0x5B0000C7, {}},
    {104, c_any,
     "The number of virtual machines on the host does not match with virtual machine "
     "count as reported by Hyper-V Writer. Please check if there are any virtual "
     "machines with invalid configuration or inaccessible storage on this host. The "
     "job will go to pending state and will be retried.",
     {}, 0x5B0000C8, {Host}},
    {105, c_any,
     "Failed to get an exclusive access on HyperV VSS writer before starting the VSS "
     "backup. The job will go to pending state and will be retried.",
     {}, 0x5B0000C9, {}},
    {106, c_any,
     "Failed to get a shared access on HyperV VSS writer before starting the VSS "
     "backup. The job will go to pending state and will be retried.",
     {}, 0x5B0000CA, {}},
    {107, c_any,
     "Failed to perform handshake with VSS provider. The job will go to pending state "
     "and will be retried.",
     {}, 0x5B0000CB, {}},
    {108, c_any,
     "Failed to set VSS backup to complete state. The job will go to pending state "
     "and will be retried.",
     {}, 0x5B0000CC, {}},
    {109, c_any,
     "Snapshot creation has failed. Torlini VSS Software provider is required for "
     "snap backup, but was not found on the client. Please ensure that VSS Software "
     "Provider is installed on host and retry the backup.",
     {}, 0x5B0000CD, {Host}},
    {110, c_any,
     "Snapshot creation has failed. Torlini VSS Hardware provider is required for "
     "snap backup, but was not found on the client. Please ensure that VSS Hardware "
     "Provider is installed on host and retry the backup.",
     {}, 0x5B0000CE, {Host}},
    {111, c_any,
     "Unable to migrate the virtual machine from the media.  Please check the status "
     "of the virtual machine.  It may be necessary to manually migrate the virtual "
     "machine.",
     {}, c_genericEvent, {Text}},
    {112, Type(301),
     "Failed to power ON Instance",
     {}, 0x5B00016B, {VMName, Details}},
    {112, c_any,
     "Failed to power ON Virtual Machine",
     {}, 0x5B00016B, {VMName, Details}},
    {114, c_any,
     "Failed to gather HyperV writer metadata on host. The job will go to pending "
     "state and will be retried.",
     {}, 0x5B0000D6, {Host}},
    {115, c_any,
     "Failed to copy configuration file for virtual machine.",
     {}, 0x5B0000D1, {VMName}},
    {116, BackupType(301),
     "Failed to remove the backup AMI for instance %s",
     {VMName}, 0x5B00014F, {VMName, Details}},
    {116, c_backup,
     "Error removing virtual machine snapshot. Please check Virtual Machine snapshot "
     "tree for any stale or missing snapshot chain.",
     {}, 0x5B000095, {VMName, Details}},
    {116, c_noMount,
     "Unable to delete a temporary snapshot of virtual machine [ %s].",
     {VMName}, 0x5B0001A9, {VMName, Details}},
    {117, BackupType(301),
     "Failed to delete the backup volumes for instance %s",
     {VMName}, 0x5B00014E, {VMName, Details}},
    {117, c_backup,
     "Failed to delete the backup disks for virtual machine %s",
     {VMName}, 0x5B00014D, {VMName, Details}},
    {117, NoMountType(301),
     "Failed to unmount the volumes for instance %s",
     {VMName}, 0x5B00017A, {VMName, Details}},
    {117, c_noMount,
     "Failed to unmount the disks for virtual machine %s",
     {VMName}, 0x5B000179, {VMName, Details}},
    {118, c_any,
     "Virtual Machine configuration file not found. Please ensure that the volume "
     "hosting vm configuration is online and accessible.",
     {}, 0x5B0000D2, {VMName}},
    {119, c_any,
     "Virtual machine has snapshots older than configured expiry threshold hours. The "
     "backup encountered errors while removing expired snapshots for the virtual "
     "machine. Please try removing them manually and retry backup.",
     {}, 0x5B0000D3, {VMName}},
    {120, c_any,
     "The backup process was unable to get the status of an associated tasks created "
     "for the virtual machine. The job will go to pending state and will be retried.",
     {}, 0x5B0000D4, {VMName}},
    {121, c_any,
     "Timeout waiting for snapshot merge operation to complete for virtual machine. "
     "Please consider setting a higher timeout using registry key "
     "VirtualServer\\nMaxMergeWaitTimeoutSec on proxy host. The job will go to pending "
     "state and will be retried.",
     {}, 0x5B0000D5, {}},
    {122, c_any,
     "HyperV snap backup using software snapshot is not currently supported. Please "
     "consider removing registry key VirtualServer\\bIncludeGuestVMInShadow or setting "
     "it to 1 on the proxy host.",
     {}, c_genericEvent, {Text}},
    {123, c_any,
     "Unable to export the backup from the media.  Please check the communication "
     "between the Quorvane and the Pxfs server.  If this issue persists it may be "
     "necessary to perform a traditional full virtual machine restore.",
     {}, c_genericEvent, {Text}},
    {124, c_any,
     "Unable to export the backup from the media to mount it as a datastore.  Please "
     "check the communication between the Quorvane and the Pxfs server.  If this "
     "issue persists it may be necessary to perform a traditional full virtual "
     "machine restore.",
     {}, c_genericEvent, {Text}},
    {125, c_any,
     "Unable to mount the media as a datastore.  Please check the communication "
     "between the Pxfs server and the ESX host.  If this issue persists it may be "
     "necessary to perform a traditional full virtual machine restore.",
     {}, c_genericEvent, {Text}},
    {126, c_any,
     "The virtual machine could not be mounted from the media.  Please check the "
     "Quorvane for additional details.  If this issue persists it may be necessary to "
     "perform a traditional full virtual machine restore.",
     {}, c_genericEvent, {Text}},
    {127, c_any,
     "The virtual machine is still registered on the Pxfs datastore after the "
     "migration completed.  Please check the status of the virtual machine.  It may "
     "be necessary to manually migrate the virtual machine.",
     {}, c_genericEvent, {Text}},
    {128, c_any,
     "There are too many virtual machines exported.  Please wait for some virtual "
     "machines to be migrated or unregistered; or perform a traditional full virtual "
     "machine restore.",
     {}, c_genericEvent, {Text}},
    {129, c_any,
     "Unable to disable vMotion for virtual machine [%s]; a vMotion may already be in "
     "progress",
     {VMName}, 0x5B0001B5, {VMName}},
    {130, c_any,
     "Restore using vMotion is only supported for vCenter connections.",
     {}, c_genericEvent, {Text}},
    {131, c_any,
     "Restore using vMotion is not supported for this host version.  Please perform "
     "the restore to a 5.x host; or perform a traditional full virtual machine "
     "restore.",
     {}, c_genericEvent, {Text}},
    {132, c_any,
     "Insufficient privileges to perform a vMotion on host [%s].  Please check that "
     "the user has the required privileges [%s]",
     {Host, Details}, c_genericEvent, {Text}},
    {133, c_any,
     "An unexpected error occurred during communication with writers on host [%s]. "
     "Please refer to Windows Event log for more details. The job will go to pending "
     "and will be retried.",
     {Host}, 0x5B0001B3, {Host}},
    {134, c_any,
     "The caller is out of memory or other system resources. The job will go to "
     "pending and will be retried.",
     {}, 0x5B0001B9, {}},
    {135, c_any,
     "Failed to save VSS metadata files. The job will go to pending and will be "
     "retried.",
     {}, 0x5B0001BA, {}},
    {136, c_any,
     "Failed to get VSS shadow device object.  Check if the volume hosting the VMs is "
     "online.  The job will go to pending and will be retried.",
     {}, 0x5B0001AD, {}},
    {137, c_any,
     "Failed to create or save snapshot metadata XML. The job will go to pending and "
     "will be retried.",
     {}, 0x5B0001AF, {}},
    {138, c_any,
     "Failed to update volume snapshot details in the database. The job will go to "
     "pending and will be retried.",
     {}, 0x5B0001B1, {}},
    {139, c_any,
     "Failed to retrieve volume snapshot details from database. The job will go to "
     "pending and will be retried.",
     {}, 0x5B0001AE, {}},
    {140, c_any,
     "Failed to lookup archive file details for virtual machine.",
     {}, 0x5B0000D9, {VMName}},
    {141, c_any,
     "Failed to send archive file details to indexing Quorvane from host. Please "
     "check if the indexing Quorvane is up and has connectivity with the proxy.",
     {}, 0x5B0000DA, {Host}},
    {142, c_any,
     "Failed to update indexing restart information. Please check if the indexing "
     "Quorvane is up and has connectivity with the proxy.",
     {}, 0x5B0000DB, {VMName}},
    {143, c_any,
     "Failed to upload job indexing metadata files to quorvane. Please check if the "
     "indexing quorvane is up and proxy is able to communicate with Quorvane.",
     {}, 0x5B0000DC, {Host}},
    {144, c_any,
     "Failed to build list of volumes for VSS snapshot during backup.",
     {}, 0x5B0000DD, {Host}},
    {145, c_any,
     "Failed to download index metadata files on host [%s].  Check if the indexing "
     "Quorvane is up and proxy is able to communicate with the Quorvane.",
     {Server}, 0x5B0000D8, {}},
    {146, c_any,
     "The VSS provider rejected one or more volumes.  If an SMB share is being used "
     "please ensure that the \"File Server VSS Agent Service\" feature is enabled on "
     "the file server.",
     {}, 0x5B0001BF, {}},
    {147, c_any,
     "The virtual machine is configured with a mixture of volume types.  i.e. Local, "
     "CSV and SMB.  All of the volume types configured for the virtual machine must "
     "match.",
     {}, 0x5B0001A5, {VMName}},
    {148, c_any,
     "The virtual machine reports that it has virtual disks that need consolidation "
     "and this could not be performed automatically.  In order to prevent a further "
     "buildup of delta disks and possible stability issues with the virtual machine, "
     "further backups of this virtual machine will not be performed until this "
     "condition is corrected.  Please check if there are any locks on the virtual "
     "disks or if the disks are still attached to a backup proxy.  %s",
     {Details}, 0x5B00018F, {VMName, Details}},
    {149, c_any,
     "Could not migrate the disks from source machine to proxy machine. It may be "
     "necessary to upgrade/reinstall the Xen tools on the proxy machine",
     {}, 0x5B0000E9, {}},
    {150, c_any,
     "Unable to validate the disks for virtual machine [%s] on the VSS Snapshot. This "
     "may indicate that the virtual machine storage is unable to merge the backup "
     "checkpoint quickly enough or the virtual disk is unreadable.",
     {VMName}, 0x5B0001B0, {VMName}},
    {151, c_any,
     "Proxy virtual machine is unable to backup itself",
     {}, 0x5B0001BE, {}},
    {153, c_any,
     "Failed to add volumes for VSS shadow creation.  Check if the source volumes are "
     "online and accessible to the backup nodes",
     {}, 0x5B0001B4, {}},
    {162, c_any,
     "Failed to take snapshot of virtual machine due to missing VSS provider. Please "
     "install VSS provider for successful snapshot creation.",
     {}, 0x5B0000F1, {}},
    {163, c_any,
     "Failed to backup virtual machine as currently proxy has maximum number of "
     "allowed disks attached. Virtual machine will be tried for backup in next "
     "attempt.",
     {}, 0x5B0000F2, {}},
    {167, c_any,
     "Failed to download VSS metadata files from the Quorvane.  The job will go to "
     "pending and will be retried.",
     {}, c_genericEvent, {Text}},
    {168, Type(101),
     "Live recovery is not possible. %s",
     {Details}, 0x5B0001C5, {VMName, Details}},
    {168, c_any,
     "Live recovery is not supported from snap.",
     {}, 0x5B0001C6, {VMName}},
    {169, c_any,
     "Error opening virtual machine disks for SAN access.  Please ensure the "
     "following: 1) the datastore disks are presented to the proxy 2) the proxy is "
     "able to communicate with the host and resolve the host address.",
     {}, 0x5B0000F6, {VMName}},
    {170, c_any,
     "Error opening virtual machine disks for SAN access.  SAN access is only "
     "supported for physical machines.",
     {}, 0x5B0000F8, {VMName}},
    {171, c_any,
     "Could not open disks for VM using SAN access.  Physical disks are read only.",
     {}, 0x5B000196, {VMName, Details}},
    {172, c_instance,
     "No volumes were found on the instance. Please ensure that the instance is "
     "configured with one or more volumes.",
     {}, 0x5B000138, {VMName}},
    {172, c_any,
     "No disks were found on the virtual machine. Please ensure that the virtual "
     "machine is configured with one or more virtual disks, and validate that the "
     "proxy is able to communicate with the Host.",
     {}, 0x5B0000F9, {VMName}},
    {173, c_any,
     "More than one virtual machines already exists with given name. Please delete or "
     "rename those virtual machines manually and resubmit the restore job",
     {}, 0x5B0000FA, {VMName}},
    {174, c_any,
     "The disks configured for the virtual machine are attached to an IDE controller. "
     " IDE disks are not supported.  Use an in-guest agent to protect virtual "
     "machines with IDE disks.",
     {}, 0x5B000102, {VMName}},
    {175, c_any,
     "The Volumes configured for the instance are backed by instance-store.  "
     "Instance-store disks are not supported.  Consider EBS backed instances if "
     "protection is required.",
     {}, 0x5B000103, {VMName}},
    {176, c_any,
     "The instance [%s] is not in the same region as the proxy; deploy a proxy in the "
     "[%s] region to back up this instance.",
     {VMName, Datacenter}, 0x5B000107, {VMName, Datacenter}},
    {177, c_any,
     "The snap is not in the same region as the proxy.",
     {}, 0x5B00012B, {}},
    {178, BackupType(1102),
     "The access node and the instance to be backed up are not in the same "
     "availability domain; please deploy an access node in the same availability "
     "domain as the instance to be backed up.",
     {}, 0x5B000186, {VMName, Datastore}},
    {178, c_backup,
     "The proxy and the VM to be backed up are not in the same zone; please select a "
     "proxy in the same zone as the VM to be backed up.",
     {}, 0x5B000164, {VMName, Host}},
    {178, NoMountType(1102),
     "The instance cannot be restored by the selected proxy because they are in "
     "different availability domains.  Select a proxy in the desired availability "
     "domain or change the destination availability domain.",
     {}, 0x5B00015B, {VMName}},
    {178, c_noMount,
     "The instance cannot be restored by the selected proxy because they are in "
     "different zones.  Select a proxy in the desired zone or change the destination "
     "zone.",
     {}, 0x5B000108, {VMName}},
    {179, Type(101),
     "The access node [%s] could not be located in vCenter [%s].  HotAdd access is "
     "only supported for access nodes in the same vCenter as the target virtual "
     "machine.",
     {AccessNode, Server}, 0x5B0001C4, {AccessNode, Server}},
    {179, Type(301),
     "The proxy is not an Amazon instance; please select a proxy in AWS to backup "
     "Amazon instances.",
     {}, 0x5B000109, {}},
    {179, Type(601),
     "The proxy could not be located in the Nutanix Cluster; please select a proxy "
     "running in the Nutanix Cluster.",
     {}, 0x5B0001A6, {}},
    {179, Type(901),
     "The proxy is not an OpenStack instance; please select a proxy running as "
     "instance in OpenStack.",
     {}, 0x5B000130, {}},
    {179, Type(1101, 1102),
     "The proxy is not an Oracle Cloud instance; please select a proxy running as "
     "instance in Oracle Cloud.",
     {}, 0x5B000131, {}},
    {179, c_any,
     "The proxy could not be located.",
     {}, 0x5B0001A0, {Text}},
    {180, c_any,
     "Unable to revert a temporary snapshot of virtual machine [%s].",
     {VMName}, 0x5B0001B8, {VMName, Details}},
    {182, c_any,
     "%s",
     {Details}, 0x5B00017F, {VMName}},
    {185, c_any,
     "No volumes selected for VSS snapshot.  Check the VMs selected for backup.",
     {}, 0x5B0001B2, {}},
    {188, c_any,
     "Failed to create destination path",
     {}, 0x5B00007F, {Details}},
    {189, Type(1101, 1102),
     "Instance [%s] exceeds the maximum number of disks that can be attached to the "
     "proxy",
     {VMName}, 0x5B00013F, {VMName}},
    {189, c_any,
     "Unable to attach volumes from [%s] as the proxy has exceeded the maximum number "
     "of allowed volumes.  The instance will be retried in the next attempt.",
     {VMName}, 0x5B000112, {VMName}},
    {190, c_any,
     "Inplace restore is not supported for VVOL protected VMs. Please perform out of "
     "place restore.",
     {}, c_genericEvent, {Text}},
    {191, c_any,
     "Restore using Live Recovery option is not supported for VVOL protected VMs.",
     {}, c_genericEvent, {Text}},
    {192, Type(101),
     "vCloud import task failed.",
     {}, 0x5B000136, {VMName, Details}},
    {192, c_any,
     "Import task failed. %s",
     {Details}, 0x5B000113, {VMName, Details}},
    {194, c_any,
     "A clustered VM named [%s] already exists on host [%s]. Restore the VM as "
     "clustered to allow the VM to be overwritten or pick a unique VM name",
     {VMName, Host}, 0x5B0001B6, {VMName, Host}},
    {195, c_any,
     "A non-clustered VM named [%s] already exists on host [%s]. Restore the VM as "
     "non-clustered or rename the existing remote VM. If the remote VM cannot be "
     "renamed or deleted, pick a unique VM name",
     {VMName, Host}, 0x5B0001B7, {VMName, Host}},
    {196, c_any,
     "The selected proxy is not an Amazon instance. If you use a non-Amazon proxy, "
     "you must select a Bucket in the restore options and resubmit the restore job.",
     {}, 0x5B000116, {}},
    {197, c_any,
     "Instance cannot be restored to a different Amazon Region. New instance Region "
     "has to be same as where snap is backed up or replicated to.",
     {}, 0x5B000117, {}},
    {198, c_any,
     "VM size cannot be restored to the destination storage account",
     {}, 0x5B00011A, {VMName, Details}},
    {199, c_any,
     "Specified VM Size [%s] is not available in the destination resource group [%s]",
     {VMSize, Host}, 0x5B000174, {VMSize, VMName, Host}},
};
}  // namespace

STable RowsOf100To199() { return {c_rows, sizeof(c_rows) / sizeof(c_rows[0])}; }

}  // namespace Arms
}  // namespace VMInfoErrorCatalogue
