// The text a new network.cfg starts from.
#include "CoNetworkConfig.h"

namespace Vantle {

namespace {

// The defaults shown behind '#' are text only: a key that stays commented out is missing to the
// parser, and the query then gives the default its caller or the class supplies. A default changed
// in code must be changed here too: 49152 and 65535 repeat kDynamicPortLow and kDynamicPortHigh,
// while Port, Scope and TTL repeat what callers of the getSelfDiscovery queries pass in. UUID
// alone stands as a live key with an empty value, for createIfMissing to fill. An edit here
// reaches only files created afterwards, since the template is written just when network.cfg is
// missing.
const char kTemplate[] = R"(#
# network.cfg - how the workstations of this facility find each other
#
# This file is read by every program of the Corvid Family on this workstation.
# It has five sections: [Local], [Interfaces], [SelfDiscovery], [Filtering] and
# [DynamicPorts]. A line that begins with '#' is a comment. Every key below except
# UUID stands commented out with its default value: remove the '#' in front of a
# key to change it.
#
# Programs read this file again shortly after it changes; there is no need to
# restart them.
#

#
# [Local]
#
# What this workstation calls itself on the network.
#
[Local]

#
# UUID
#   The identity of this workstation. It is generated once, the first time this
#   file is created, and must never be edited afterwards.
#
#   Never copy this file from one workstation to another with its UUID: two
#   workstations that share a UUID are taken for one and the same, and requests
#   meant for one of them reach the other. When a workstation is cloned, empty
#   the value on the clone; a new UUID is written into it the next time the file
#   is created.
#
UUID=

#
# DisplayName
#   The name under which this workstation is shown to users of other
#   workstations. When it is empty, the host name (Linux) or the computer name
#   (macOS) is shown instead.
#
#   The display name is for people only: it need not be unique, and nothing is
#   looked up by it.
#
#   Example:
#     DisplayName=Grading Suite 2
#
#DisplayName=

#
# [Interfaces]
#
# Which network interfaces carry which kind of traffic.
#
#   Metadata   requests, replies and events: the node tree, metadata, the
#              remote calls between programs.
#   Data       frames and file streams, the bulk of the traffic.
#   Multicast  self-discovery: how the workstations announce themselves.
#
# Each key holds a comma-separated list of interface names. The interfaces are
# tried in the order of the list: the first one that reaches the other side is
# used. The name '*' stands for any other interface that is up; names after '*'
# are never reached, so '*' belongs at the end.
#
# The loopback interface is always implicit and always preferred: a program on
# the same workstation is reached through it, whatever the lists say.
#
# An empty list means every active interface (for Multicast: every active
# interface that can send multicast), the one that carries the default route
# first.
#
# An interface named here that does not exist or is down is reported when the
# lists are built, and left out.
#
# Examples:
#
#   Metadata=eth2,eth1,*
#       metadata goes through eth2 when it can, else through eth1, else through
#       any other interface.
#
#   Data=ib0
#       frames go through the InfiniBand interface ib0 only.
#
#   Multicast=eth1
#       self-discovery announces and listens on eth1 only.
#
# Marrow+Link does not read these lists: it keeps an interface map and a
# discovery port of its own in its own configuration.
#
[Interfaces]

#
# Metadata
#   The interfaces for requests, replies and events, in order of preference.
#
#Metadata=

#
# Data
#   The interfaces for frames and file streams, in order of preference. When
#   the workstation has a fast dedicated network for media, name it first.
#
#Data=

#
# Multicast
#   The interfaces on which self-discovery announces this workstation and
#   listens for the others. A '*' here does not stand for other interfaces:
#   name each interface to use, or leave the list empty to use all of them.
#
#Multicast=

#
# [SelfDiscovery]
#
# Workstations find each other by sending small multicast datagrams to a group
# address. Port, Scope and TTL must be the same on every Corvid or Tarn
# workstation of the network: workstations with different values do not see
# each other.
#
[SelfDiscovery]

#
# Port
#   The UDP port of the self-discovery datagrams.
#
#Port=7555

#
# Scope
#   The multicast group address the datagrams are sent to.
#
#   224.0.0.1 is the group of all hosts of the local network and needs no
#   configuration of the switches. Where that group cannot be joined, or where
#   several facilities share a network, use an address of the administratively
#   scoped range 239.0.0.0/8 instead, for example 239.192.10.1, on every
#   workstation alike.
#
#Scope=224.0.0.1

#
# TTL
#   How far the datagrams travel (the multicast time to live):
#
#     0      self-discovery is switched off for the network: the datagrams
#            do not leave this workstation, so that only its own servers (and
#            those they know of) are found; the others are reached by their
#            names or addresses.
#     1      the local network only: routers do not forward the datagrams.
#     < 32   several subnets of the facility, through routers that forward
#            multicast.
#     < 255  wider still; not recommended, the datagrams may leave the
#            facility.
#
#TTL=1

#
# [Filtering]
#
# Which addresses programs of this workstation may connect to. When a server
# announces several addresses, only those that pass the filters are tried.
# Servers are still discovered; the filters only keep outgoing connections away
# from networks they must not use, such as a management or a storage network.
#
# Accept and Reject each hold a comma-separated list of address ranges. A range
# is written as one of:
#
#     192.168.4.20                  one address
#     192.168.4.0/24                an address and a prefix length
#     192.168.4.0/255.255.255.0     an address and a netmask
#
# (the last two are the same range, 192.168.4.0 to 192.168.4.255). Ranges are
# IPv4 only.
#
# A connection must satisfy both keys: its address must lie in one of the
# Accept ranges (when there are any), and in none of the Reject ranges. An empty
# Accept list accepts every address; an empty Reject list rejects none. A range
# that cannot be read is reported and left out.
#
# Examples:
#
#   Accept=192.168.0.0/16
#   Reject=192.168.1.0/24
#       connect only within 192.168.x.x, but never to 192.168.1.x.
#
#   Accept=10.11.0.0/16,10.12.0.0/16
#       connect only to the two media networks.
#
#   Reject=192.168.1.12
#       never connect to that one address.
#
[Filtering]

#
# Accept
#   The ranges outgoing connections may go to; empty: every address.
#
#Accept=

#
# Reject
#   The ranges outgoing connections must never go to; empty: none.
#
#Reject=

#
# [DynamicPorts]
#
# The range of ports in which the Corvid Family applications and their daemons
# open the ports the system chooses for them (the event channel of a client, for
# example). Narrow it when a firewall between workstations lets through only
# some ports.
#
# The range must lie within 49152 to 65535; it does not change the range the
# system itself uses for other programs. A range that is out of these bounds,
# or whose upper bound is below its lower bound, is reported and the defaults
# are used instead.
#
# Example:
#   LowerBound=60000
#   UpperBound=60999
#
[DynamicPorts]

#
# LowerBound
#   The first port of the range.
#
#LowerBound=49152

#
# UpperBound
#   The last port of the range.
#
#UpperBound=65535
)";

}  // namespace

// Static and without the mutex: the text is a constant that no reload touches, so it can be had
// before the instance exists and from several threads at once. Its advice on interface lists has
// to agree with CoNetworkDispatcher::Entry::create. With Metadata=eth2,eth1,* that code gives eth2
// precedence 1 and eth1 precedence 2, stops at '*' with base 2, and gives another interface 3 when
// it is a gateway and 4 when not; loopback keeps 0 and sorts first. A name after '*' is never
// compared, which is why the text wants '*' at the end.
const char* CoNetworkConfig::getTemplate() {
    // The array has static storage, so the pointer stays valid until the process ends and the
    // caller must not free it. Its size is lost here, but the text holds no null character, so its
    // length can be taken up to the terminator. The raw literal keeps line breaks and backslashes
    // as typed: the file begins with '#' because that follows the opening parenthesis directly,
    // and ends with a line break because the closing one stands on its own line. A closing
    // parenthesis followed at once by a double quote inside the text would end the literal early.
    return kTemplate;
}

}  // namespace Vantle
