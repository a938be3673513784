/*
 * Fills in the Ethernet defaults of a network device and checks its station address, rejecting
 * group addresses (lowest bit of the first byte set) and all zeroes.
 */
#include "tests/fakes/hostkernel/ethernet.h"

bool valid_ether_addr(const u8 *a)
{
    bool zero = (a[0] | a[1] | a[2] | a[3] | a[4] | a[5]) == 0;
    return !(a[0] & 0x01) && !zero;
}

void ether_setup(net_device *dev)
{
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->min_mtu = ETH_MIN_MTU;
    dev->max_mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    for (int i = 0; i < ETH_ALEN; i++)
        dev->broadcast[i] = 0xff;
}

// -99 is EADDRNOTAVAIL.
int eth_validate_addr(net_device *dev) { return valid_ether_addr(dev->dev_addr) ? 0 : -99; }
